// What front ends show and what they may ask for.
#pragma once

#include <cstdint>
#include <string>

namespace tarnok::app {

enum Stage : int {
  StageInstall = 0,  // nothing installed yet: folder choice and Install
  StageWorking = 1,  // a step is under way
  StageSignIn = 2,   // the sign-in code waits for confirmation on the web
  StageReady = 3,    // the game is up to date
  StageFailed = 4,   // a step failed
};

enum action : int {
  actRetry = 0,
  actRepair = 1,
  actInstall = 2,
  actQuit = 3,
};

struct View {
  ::tarnok::app::Stage Stage = StageWorking;
  std::string Title;
  std::string Detail;
  std::string Code;  // user code to confirm on the web while signing in
  std::string URL;   // address for confirming the sign-in
  int64_t Done = 0;
  int64_t Total = 0;  // 0: no measurable progress
  std::string Account;
  std::string Release;
  std::string Dir;
  bool CanPlay = false;
  bool CanRetry = false;
  bool CanRepair = false;
  std::string Preload;  // how far the next release's pre-load is, for the status line
};

// Implemented by each front end (console, window).
class UI {
 public:
  virtual ~UI() = default;
  // A yes/no question, asked on the controller's worker; true means yes.
  virtual bool Ask(const std::string& title, const std::string& text) = 0;
  // The view changed; called outside the controller's lock, from any task. Must be quick.
  virtual void Changed() = 0;
  // Open an address in the user's browser.
  virtual void OpenURL(const std::string& url) = 0;
};

}  // namespace tarnok::app
