// What the update pass needs from the machine around it: the program's own file and
// arguments, starting a new copy of it, and the Windows integration (protected copy,
// registry entries, desktop). The base class does nothing and asks nothing; the
// Windows build supplies the real one, tests their own.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tarnok::app {

class Host {
 public:
  virtual ~Host() = default;
  // The program's own path, links resolved; empty when unknown.
  virtual std::string programPath() { return ""; }
  // The process's arguments after the program name.
  virtual std::vector<std::string> args() { return {}; }
  // Starts the program with the arguments from its own folder, without waiting.
  virtual Status relaunch(const std::string& exe, const std::vector<std::string>& args) {
    return Error::New("relaunch " + exe + ": not supported here");
  }

  // The protected copy in Program Files is missing or older than the release's.
  virtual bool helperOutdated(const std::string& dir) { return false; }
  // Renews the protected copy and the registry entries (elevated).
  virtual Status renewSystem(const std::string& dir, const std::string& updaterSHA) {
    return Error::New("renew system: not supported here");
  }
  // The game's registry entries point elsewhere than the game folder.
  virtual bool systemNeedsFix(const std::string& dir) { return false; }
  // Tells the shell that shortcuts' targets changed.
  virtual void refreshDesktop() {}
};

}  // namespace tarnok::app
