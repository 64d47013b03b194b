/*
 * Forwards the checking and opening of addresses, and picks the game's start mode from the
 * elevation facts it is given.
 */
#include "app/browser.h"

#include "client/site.h"

namespace tarnok::app {

bool safeBrowserURL(const std::string& url) { return client::safeBrowserURL(url); }

void openBrowser(const std::string& url) { openURLWindows(url); }

GameStart gameStart(bool elevated, const Shell& shell) {
  if (!elevated || (shell.known && shell.elevated)) return GameStart::Direct;
  if (shell.known && shell.token) return GameStart::ShellsToken;
  // Also reached when the shell's elevation is unknown, even with a token.
  return GameStart::Refused;
}

}  // namespace tarnok::app
