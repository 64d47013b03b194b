#include "app/browser.h"
#include "base/log.h"
#include "base/strings.h"

namespace tarnok::app {

// The native build has no browser or game to start; it logs what it would have done.
void openURLWindows(const std::string& url) {
  if (!safeBrowserURL(url)) {
    logLine("refused to open " + quote(url));
    return;
  }
  logLine("would open " + quote(url));
}

Status startGame(const std::string& dir) { return Error::New("start " + dir + "/Client.exe: not on Windows"); }

}  // namespace tarnok::app
