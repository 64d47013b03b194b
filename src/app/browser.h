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
  Refused,      // not at all: only our administrator rights were left to give it
};
// What is known of the desktop shell when we run elevated.
struct Shell {
  bool known = false;     // its token's elevation could be read
  bool elevated = false;  // it runs elevated itself (UAC off)
  bool token = false;     // a primary token of it is in hand
};
// We run elevated, and the shell does not: UAC is on, and the game goes out with the
// shell's ordinary rights, or not at all when its token cannot be had (Client.exe is a
// file every user may replace). With UAC off every program has full rights anyway, and
// an unelevated updater starts the game as it is.
GameStart gameStart(bool elevated, const Shell& shell);
// Why Play did nothing, after "Hru nejde spustit: ".
inline constexpr const char* kElevatedNoShell =
    "updater běží s právy správce; spusť hru obvyklým zástupcem Tarnok";

}  // namespace tarnok::app
