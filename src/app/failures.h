// The error kinds of the engine and the web client that the view texts tell apart.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace tarnok::app {

// The path of a file in use (ErrInUse) anywhere in the chain.
std::optional<std::string> inUsePath(const Error& err);
// The site answered with this error code ("no_release", "slow_down", ...).
bool isSiteCode(const Error& err, const std::string& code);
// The disk ran full (a Windows or POSIX error number in the chain).
bool diskFull(const Error& err);
// The space check refused the download (ErrNoSpace).
bool isNoSpace(const Error& err);

}  // namespace tarnok::app
