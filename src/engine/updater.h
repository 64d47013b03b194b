// Replacing the running updater: the verified new program is written beside it as
// "TarnokUpdater.exe.new", the running one is renamed aside to a ".old" name (Windows
// allows renaming a running program, not deleting it), and the new one takes its name.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/root.h"
#include "release/release.h"

namespace tarnok::engine {

inline constexpr std::string_view kUpdaterExe = "TarnokUpdater.exe";

// Puts the release's updater (already fetched into the staging folder) in place of
// "TarnokUpdater.exe". Returns the name the previous program now has ("" when there
// was none), so that the caller can roll back.
Result<std::string> ReplaceUpdater(const std::filesystem::path& dir, const release::Updater& updater);

// After a swap that could not finish, puts a program back under "TarnokUpdater.exe"
// when that name is missing: the verified ".new" copy, else the newest ".old" copy.
Status RestoreUpdater(const std::filesystem::path& dir);

// Renames name to a free ".old" name and returns it; "" when name does not exist.
Result<std::string> MoveAside(const Root& root, std::string_view name);

// Renames from to to (replacing it), up to five attempts.
Status renameRetry(const Root& root, std::string_view from, std::string_view to);

// Full paths of the moved-aside copies of base in dir (base + ".*old").
std::vector<std::filesystem::path> OldCopies(const std::filesystem::path& dir, std::string_view base);

namespace detail {
// The step between rename attempts (150 ms; the n-th wait is n steps). Tests shorten it.
extern std::chrono::milliseconds renameStep;
}  // namespace detail

}  // namespace tarnok::engine
