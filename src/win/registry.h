// The machine-wide registry entries of an installation (32-bit view of HKLM).
#pragma once

#include <string>

#include "base/result.h"

namespace tarnok::win {

// True when the uninstall entry's InstallLocation names the folder.
bool uninstallEntryIsHere(const std::string& dir);
// Removes the folder's registry entries and shortcuts; every removal is tried, failures are joined.
Status removeSystem(const std::string& dir);

}  // namespace tarnok::win
