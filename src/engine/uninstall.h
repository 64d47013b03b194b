// Removing the game's files: exactly what the state file lists, the staging folder,
// the state file and the folders that become empty. Seeds and the player's own files
// stay.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tarnok::engine {

struct Uninstalled {
  int Deleted = 0;  // files that existed and were deleted
  Error Err;        // the first failure, unwrapped; none when all went
};

// Can be run again after a partial failure: the rewritten state lists exactly the
// files that could not be deleted.
Uninstalled Uninstall(const std::filesystem::path& dir);

}  // namespace tarnok::engine
