// Applying a fetched plan: every needed file is copied from the staging folder next
// to its target, verified again while copied, and renamed over the target, so a
// target always holds its complete old or complete new content. A large content this
// pass unpacked and still holds open is renamed into place itself.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "engine/plan.h"
#include "engine/root.h"
#include "engine/state.h"
#include "release/release.h"

namespace tarnok::engine {

class HeldContent;

// Puts plan.Need in place, deletes plan.Remove, retires entries of files that left
// the release, records the release and removes the staging folder. The state is
// saved on every way out once the folder is open.
// The last file of a content that Fetch still holds (in held) gets that very file,
// renamed into place: nothing could change it since it was verified.
Status Apply(const std::filesystem::path& dir, const release::Release& rel, const Plan& plan, State& state,
             std::string_view platform, HeldContent* held = nullptr);

// Copies source to target through a temporary file beside the target, checking length
// and hash against file; the new target gets the permission perm.
Status verifiedCopy(const Root& root, std::string_view source, std::string_view target, int perm,
                    const release::File& file);

// Renames a file over target by the given rename, clearing a read-only mark on the
// target once and waiting out a brief hold by another program.
Status replaceWith(const Root& root, std::string_view target, const std::function<Status()>& rename);

// Renames the open file f over target with the permission perm, then closes it.
Status placeHeld(const Root& root, OpenFile& f, std::string_view target, int perm);

// verifiedCopy from the unpacked file of file's blob: its staging name, or the name an
// earlier version gave it when only that exists. Returns the name copied from.
Result<std::string> copyStaged(const Root& root, std::string_view target, int perm, const release::File& file);

// Deletes a file, clearing its read-only mark once if the first attempt fails.
Status removeFile(const Root& root, std::string_view name);

// Removes the staging folder with everything in it (a missing one is no error).
Status ClearStaging(const std::filesystem::path& dir);

}  // namespace tarnok::engine
