// Contents the player holds already. A release that moves, copies or renames a file
// needs no download for it: an installed file whose state record names the content and
// still matches it by size and modification time is its source (nothing is hashed to
// find one). The copy is checked by SHA-256 as it is written; when that fails, or the
// source is gone, the content is downloaded as usual.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "engine/plan.h"
#include "engine/root.h"
#include "engine/state.h"

namespace tarnok::engine {

// What lies at a release path now (links not followed), or nothing.
using Examine = std::function<std::optional<FileInfo>(const std::string& releasePath)>;

// Fills plan.Local for the contents of plan.Need that a vouched installed file holds.
void FindLocalSources(Plan& plan, const State& st, const Examine& examine);

// Copies each content of plan.Local into the folder `area` (the staging folder, or the
// pre-load) as its .raw, checked as it is written. A content whose copy fails leaves
// plan.Local and goes back into plan.ZBytes. Returns how many files of plan.Need were
// served so.
int CopyLocal(const Cancel& cancel, const std::filesystem::path& dir, Plan& plan, std::string_view area = Staging());

}  // namespace tarnok::engine
