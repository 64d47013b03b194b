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
// Starts Client.exe from the game folder, in that folder, without waiting. An updater
// started with "Run as administrator" starts it with the player's ordinary rights,
// through the desktop shell's own token: every user may replace that file.
Status startGame(const std::string& dir);

// How the game is started.
enum class GameStart {
  Direct,       // as this process runs
  ShellsToken,  // with the rights of the desktop shell
};
// We run elevated, and the shell (when there is one) does not: UAC is on, and the game
// goes out with the shell's ordinary rights. With UAC off every program has full rights
// anyway, and an unelevated updater starts the game as it is.
GameStart gameStart(bool elevated, bool shellFound, bool shellElevated);

}  // namespace tarnok::app
