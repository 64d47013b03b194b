// The controller: owns the view, the action queue, the cancellation token and the web
// client, and runs the install stage and the update passes on one worker task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/view.h"
#include "base/cancel.h"
#include "base/result.h"

namespace tarnok::app {

// An install step: given the chosen folder, installs it (elevated) or says why not.
using InstallStep = std::function<Status(const std::string& dir)>;
// Progress of a long step: bytes done, bytes in total, the file being worked on.
using ProgressFn = std::function<void(int64_t done, int64_t total, const std::string& name)>;

class Controller {
 public:
  Controller(std::string site, std::string dir);
  virtual ~Controller() = default;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  const std::string& site() const { return site_; }
  const std::string& osDesc() const { return osDesc_; }
  const Cancel& ctx() const { return ctx_; }

  // Set once by the front end before Run starts.
  void setUI(UI* ui) { ui_ = ui; }
  UI* ui() const { return ui_; }
  void setAfterUpdate(bool v) { afterUpdate_ = v; }
  bool afterUpdate() const { return afterUpdate_; }

  // A copy of the view.
  View view() const;
  // The only way the view changes: applies fn under the lock, then tells the front end.
  void set(const std::function<void(View&)>& fn);
  void working(const std::string& title, const std::string& detail);
  void fail(const std::string& title, const Error& err, bool play);
  // A throttled progress callback (one report per 100 ms, the last always shown).
  ProgressFn progress(const std::string& title);
  // "Client.exe" exists in the game folder.
  bool gameInstalled() const;

  bool Writing() const { return writing_.load(); }
  void setWriting(bool v) { writing_.store(v); }

  // Queues an action without waiting; a full queue (4) drops it.
  void Act(action a);
  // Cancels every operation of the controller; wait() then yields actQuit.
  void cancel() { ctx_.cancel(); }

  // The worker loop: the install stage (when given a step), then one pass per action.
  void Run(const InstallStep& install);

  // One update pass; replaced in tests.
  using PassFn = std::function<Status(bool repair)>;
  void setPass(PassFn fn) { pass_ = std::move(fn); }

  static constexpr size_t kQueueCapacity = 4;

 protected:
  action wait();

 private:
  std::string site_;
  std::string osDesc_;
  UI* ui_ = nullptr;
  bool afterUpdate_ = false;

  mutable std::mutex mu_;
  View view_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<action> actions_;

  tarnok::Cancel ctx_;
  std::atomic<bool> writing_{false};
  PassFn pass_;
};

}  // namespace tarnok::app
