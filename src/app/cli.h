// The console front end: prints the view as Czech lines, asks on standard input.
#pragma once

#include <chrono>

#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>

#include "app/controller.h"

namespace tarnok::app {

class cliUI : public UI {
 public:
  cliUI(Controller& c, std::ostream& out, std::istream& in) : c_(c), out_(out), in_(in) {}

  bool Ask(const std::string& title, const std::string& text) override;
  void Changed() override;
  void OpenURL(const std::string& url) override;

  // Waits for a final stage or for the controller's loop to end (nullopt).
  std::optional<Stage> nextFinal();
  void finished();
  // Waits until finished() was called, at most `limit`; true when it was.
  bool waitFinished(std::chrono::milliseconds limit);

 private:
  Controller& c_;
  std::ostream& out_;
  std::istream& in_;
  std::mutex mu_;
  std::string lastKey_;
  std::string lastPreload_;
  Clock::time_point lastPreloadAt_{};
  Clock::time_point lastProg_{};

  std::mutex dmu_;
  std::condition_variable dcv_;
  std::deque<Stage> done_;  // final stages not yet taken by runCLI
  bool finished_ = false;
};

// Runs the controller with the console front end; returns the process exit code:
// 0 ready, 1 failed, 2 a fresh install is needed, 3 the loop ended early.
int runCLI(const std::shared_ptr<Controller>& c, const InstallStep& install, bool repair,
           std::ostream& out = std::cout, std::istream& in = std::cin, std::ostream& err = std::cerr);

}  // namespace tarnok::app
