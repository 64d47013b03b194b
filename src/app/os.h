// Facts about the machine and the process.
#pragma once

#include <string>

#include "version.h"

namespace tarnok::app {

inline constexpr const char* appVersion = TARNOK_VERSION;

// "windows 10.0.22631 amd64", from the kernel's own version query.
std::string osDescription();
// Whether the process token is elevated.
bool isElevated();
// Whether the program runs under Wine (its ntdll exports wine_get_version). There every
// process reports itself elevated, though the Unix account owns everything anyway.
bool underWine();
// The Windows system folder, or "C:\Windows\System32" when it cannot be read.
std::string systemDirectory();

}  // namespace tarnok::app
