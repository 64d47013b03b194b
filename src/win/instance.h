// One program per game folder, by a named mutex in the user's local namespace.
#pragma once

#include <string>

namespace tarnok::win {

// "Local\TarnokUpdater-" + the first 8 bytes of SHA-256 of the cleaned, lower-cased folder.
std::wstring instanceMutexName(const std::string& folder);
// True when this process may work on the folder. With wait, an existing holder gets
// 20 seconds to go away (the relaunch after a self-update).
bool singleInstance(const std::string& folder, bool wait);

// The event an updater that pre-loads in the background (its window gone after Play)
// waits on: another start for the same folder sets it, and the pre-load gives way.
// Creates it; null on failure. The handle stays open until the process ends.
void* backgroundStopEvent(const std::string& folder);
// Sets that event if an updater of the folder waits on it; false when none does.
bool stopBackgroundPreload(const std::string& folder);

}  // namespace tarnok::win
