// One program per game folder, by a named mutex in the user's local namespace.
#pragma once

#include <string>

namespace tarnok::win {

// "Local\TarnokUpdater-" + the first 8 bytes of SHA-256 of the cleaned, lower-cased folder.
std::wstring instanceMutexName(const std::string& folder);
// True when this process may work on the folder. With wait, an existing holder gets
// 20 seconds to go away (the relaunch after a self-update).
bool singleInstance(const std::string& folder, bool wait);

}  // namespace tarnok::win
