// Elevated steps: the program started a second time with administrator rights for one
// system step, and the protected copy it is started from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/controller.h"
#include "base/result.h"

namespace tarnok::win {

// Starts exe with the "runas" verb and the arguments, waits for it and returns its exit code.
Result<uint32_t> runElevated(const std::string& exe, const std::vector<std::string>& args);
// Runs one system step (flag, e.g. "--install-system", and the game folder) in an elevated
// copy of exe; a declined prompt or a non-zero exit code is an error.
Status elevatedStep(const std::string& exe, const std::string& flag, const std::string& dir);

}  // namespace tarnok::win
