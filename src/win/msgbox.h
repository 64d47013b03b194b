// Message boxes and the fatal exit.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace tarnok::win {

int messageBox(HWND owner, const std::string& caption, const std::string& text, UINT style);
// Logs "fatal: ...", shows the error and ends the process with code 2.
[[noreturn]] void fatal(const Error& err);

}  // namespace tarnok::win
