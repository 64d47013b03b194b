// Disk space and files in use: the checks before a pass downloads and before it
// replaces files, and the error kinds they produce.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "engine/plan.h"

namespace tarnok::engine {

class HeldContent;

// Not enough free space for an update.
struct ErrNoSpace : ErrorRecord {
  int64_t Need = 0;  // bytes the update needs
  int64_t Free = 0;  // bytes free for the current user
  std::string Dir;   // the volume's root, e.g. "C:\"
};
Error noSpaceError(int64_t need, int64_t free, std::string dir);

// Another program holds a file that must be replaced or deleted.
struct ErrInUse : ErrorRecord {
  std::string Path;  // release path, forward slashes
};
Error inUseError(std::string path);

// Whether the chain holds a "disk full" or a "file in use" operating-system error.
bool DiskFull(const Error& e);
bool inUse(const Error& e);

// Whether an error may be another program's brief hold on a file: a sharing or lock
// violation, or on Windows "access denied", which a replace or delete also meets while
// a scanner or sync client has a freshly written file open.
bool heldForNow(const Error& e);
// Runs a rename, replace or delete, and again while it fails with heldForNow, a few
// times over about two seconds; then its last error stands.
Status waitOutHold(const std::function<Status()>& op);
// Asks held() again while it says yes, with the same waits; whether it still does.
bool stillHeld(const std::function<bool()>& held);

// Bytes available to the caller on the volume of dir; -1 when unknown.
int64_t freeBytes(const std::filesystem::path& dir);
// Bytes an update needs on disk: parallel compressed blobs, the unpacked files still to
// make, one temporary copy of the largest file, and a reserve of 64 MiB.
// area: where the fetched contents go (the staging folder, or the pre-load); what held
// holds is there already.
int64_t SpaceNeeded(const std::filesystem::path& dir, const Plan& plan, int parallel,
                    std::string_view area = Staging(), HeldContent* held = nullptr);
// SpaceNeeded's sum: parallel times the largest compressed blob on disk at once, the
// unpacked bytes, one copy of the largest file and the reserve.
int64_t spaceFor(int parallel, int64_t zLargest, int64_t unpacked, int64_t largest);
// The most a content of plan lies on disk compressed while it is fetched.
int64_t zOnDisk(const Plan& plan, const release::File& f);
// None, or ErrNoSpace when the volume of dir has less than need bytes free.
Status CheckSpace(const std::filesystem::path& dir, int64_t need);
// The same decision for known figures.
Status checkSpaceWith(int64_t free, int64_t need, const std::filesystem::path& dir);
// The volume root of a folder as shown to the player ("C:\", "\\server\share\").
std::string volumeRoot(const std::filesystem::path& dir);

// Empty when nothing is in the way, else a Czech fragment naming the obstacle: a
// program running from the game folder, or a listed file another program holds open.
// Without a list, the updater and every file of the state are probed.
std::string Busy(const std::filesystem::path& dir, const std::optional<std::vector<std::string>>& paths);
// File names of programs running from the game folder, joined by ", ".
std::string Running(const std::filesystem::path& dir);

// Platform parts.
namespace detail {
// The first wait of waitOutHold (100 ms; the waits grow by it). Tests shorten it.
extern std::chrono::milliseconds holdStep;
// True when another program holds the file so that it cannot be deleted.
bool heldOpen(const Root& root, std::string_view name);
// Full image paths of the running processes other than this one.
std::vector<std::string> processImages();
// This program's own image path.
std::string selfImage();
}  // namespace detail

}  // namespace tarnok::engine
