// Start-up helpers of the executable: its own path, the game folder, leftovers.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace tarnok::win {

// The program's own path; with resolve, links in it are resolved.
std::string programPath(bool resolve);
// The game folder and whether this start is a fresh install: --dir, else the program's
// folder when it is named TarnokUpdater.exe or holds the state file, else the proposal.
std::pair<std::string, bool> resolveGameFolder(const std::string& dirFlag, const std::string& exe);
// An absolute, cleaned form of a folder path.
Result<std::string> absolutePath(const std::string& path);
// Deletes copies of the program left aside by an earlier self-update; errors are ignored.
void cleanupOld();

}  // namespace tarnok::win
