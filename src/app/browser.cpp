#include "app/browser.h"

#include "client/site.h"

namespace tarnok::app {

bool safeBrowserURL(const std::string& url) { return client::safeBrowserURL(url); }

void openBrowser(const std::string& url) { openURLWindows(url); }

GameStart gameStart(bool elevated, bool shellFound, bool shellElevated) {
  return elevated && shellFound && !shellElevated ? GameStart::ShellsToken : GameStart::Direct;
}

}  // namespace tarnok::app
