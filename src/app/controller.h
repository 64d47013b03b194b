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
#include <optional>
#include <string>
#include <vector>

#include "app/host.h"
#include "app/view.h"
#include "base/cancel.h"
#include "base/result.h"
#include "client/client.h"
#include "engine/plan.h"
#include "engine/state.h"
#include "release/release.h"

namespace tarnok::app {

// An install step: given the chosen folder, installs it (elevated) or says why not.
using InstallStep = std::function<Status(const std::string& dir)>;
// Progress of a long step: bytes done, bytes in total, the file being worked on.
using ProgressFn = std::function<void(int64_t done, int64_t total, const std::string& name)>;

class Controller {
 public:
  Controller(std::string site, release::Keys keys, std::string dir);
  virtual ~Controller() = default;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  const std::string& site() const { return site_; }
  const std::string& osDesc() const { return osDesc_; }
  const Cancel& ctx() const { return ctx_; }
  const release::Keys& keys() const { return keys_; }
  client::Client& api() { return api_; }

  // The machine around the pass (program file, relaunch, Windows integration).
  void setHost(std::shared_ptr<Host> h) { host_ = std::move(h); }
  Host& host() { return *host_; }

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

  // Game files or the program's own file are being replaced.
  bool Writing() const { return writing_.load(); }
  // The install step (the elevated system step, then the folder's own program file) or a
  // later renewal of the system step runs.
  bool Installing() const { return installing_.load(); }
  // Marks the start of a replacement that must not be cut off by the end of the process.
  // Refused once the controller is cancelled: nothing of the kind starts after a quit.
  [[nodiscard]] bool beginWriting() { return begin(writing_); }
  void endWriting() { writing_.store(false); }
  // Cancels the controller and tells whether a replacement or the install step is still
  // under way, which the front end must let finish before the process ends. Together
  // with begin, either such a step sees the cancellation and never starts, or this
  // sees the step.
  bool cancelBusy();

  // Queues an action without waiting; a full queue (4) drops it.
  void Act(action a);
  // Cancels every operation of the controller; wait() then yields actQuit.
  void cancel() { ctx_.cancel(); }

  // The worker loop: the install stage (when given a step), then one pass per action.
  void Run(const InstallStep& install);

  // One update pass (the real one unless a test replaces it).
  using PassFn = std::function<Status(bool repair)>;
  void setPass(PassFn fn) { pass_ = std::move(fn); }
  Status pass(bool repair);

  // Signs in with a device code; on success the client holds the token.
  Status signIn(const engine::State& st);
  // Sends the outcome report (its own 10-second limit; failures are only logged).
  void report(const std::string& release, const std::string& result, const engine::Plan& plan,
              Clock::time_point start, const Error& err);
  // Replaces the running program with the release's updater and relaunches it.
  struct SelfUpdate {
    bool relaunched = false;
    Error err;
  };
  SelfUpdate selfUpdate(const std::string& dir, const release::Release& rel);

  static constexpr size_t kQueueCapacity = 4;

  // What happens with a next release the manifest announces, once a pass has reached the
  // ready view: nothing (an elevated process), only the deletion of pre-loaded contents
  // it no longer lists, or that and the download of what it lists.
  enum class Preload { Off, Tidy, Fetch };
  void setPreload(Preload p) { preloadMode_ = p; }
  Preload preloadMode() const { return preloadMode_; }
  // Play was pressed: true when a pre-load is under way, which then goes on without the
  // window and ends Run when it is done; false when none runs.
  bool continueInBackground();
  // Waits until the worker waits for an action or has returned (the console's --preload).
  void waitIdle();
  // Waits at most limit for Run to return; true when it has. A front end that ends the
  // process calls it after cancel(), so that the pass's last clean-up is not cut off.
  bool waitStopped(std::chrono::milliseconds limit);
  // How long a pre-load without the window may move nothing (tests shorten it).
  void setStuckLimit(Clock::duration d) { stuckLimit_ = d; }

 protected:
  action wait();

 private:
  std::string site_;
  release::Keys keys_;
  std::string osDesc_;
  client::Client api_;
  std::shared_ptr<Host> host_;
  UI* ui_ = nullptr;
  bool afterUpdate_ = false;

  mutable std::mutex mu_;
  View view_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<action> actions_;

  tarnok::Cancel ctx_;
  std::mutex busyMu_;  // orders begin against cancelBusy
  std::atomic<bool> writing_{false};
  std::atomic<bool> installing_{false};
  PassFn pass_;

  struct Ready {
    release::Release rel;
    engine::State st;
  };
  Preload preloadMode_ = Preload::Off;
  std::optional<Ready> ready_;  // left by a pass that reached the ready view, for the pre-load
  // Under qmu_: the pre-load's own token (any action stops it), whether it runs, whether
  // Run ends after it, and whether the worker waits for an action.
  tarnok::Cancel preloadStop_;
  bool preloading_ = false;
  bool background_ = false;
  bool idle_ = false;
  bool stopped_ = false;
  // A pre-load without the window that moves no byte for this long ends the process.
  static constexpr std::chrono::minutes kStuckPreload{5};
  Clock::duration stuckLimit_ = kStuckPreload;
  // After a pass that reached the ready view: what the release no longer announces goes
  // from the pre-load folder, even when the player is closing (it is quick and local).
  void tidyPreload();
  void preloadNext();

  bool begin(std::atomic<bool>& flag);
  Status installFiles(const std::string& dir, const release::Release& rel, engine::State& st, engine::Plan& plan,
                      Clock::time_point start, std::string& result);
  Status finish(const std::string& dir, const release::Release& rel, engine::State& st, const engine::Plan& plan,
                Clock::time_point start, const std::string& result, bool repair);
};

}  // namespace tarnok::app
