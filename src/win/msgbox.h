// Message boxes and the fatal exit.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace tarnok::win {

int messageBox(HWND owner, const std::string& caption, const std::string& text, UINT style);
// Logs "fatal: ...", shows the error and ends the process with code 2.
[[noreturn]] void fatal(const Error& err);

// Tests answer message boxes in-process: while set, the hook gets every box instead of
// the screen and its return value is the answer (IDYES, IDOK, ...).
using MessageBoxHook = std::function<int(const std::string& caption, const std::string& text, UINT style)>;
void setMessageBoxHook(MessageBoxHook hook);

}  // namespace tarnok::win
