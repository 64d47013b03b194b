// Opening web addresses and starting the game.
#pragma once

#include <string>

#include "base/result.h"

namespace tarnok::app {

// True only for an https address, or http to this machine, with a host, without user
// information, and not opaque. A path, query and fragment are fine.
bool safeBrowserURL(const std::string& url);
// Opens the address in the browser when it is safe; otherwise only logs the refusal.
void openURLWindows(const std::string& url);
void openBrowser(const std::string& url);
// Starts Client.exe from the game folder, in that folder, without waiting.
Status startGame(const std::string& dir);

}  // namespace tarnok::app
