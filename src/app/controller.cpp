/*
 * Runs the updater's worker loop and guards the state it shares with the front end. Run goes
 * through the optional install stage, then alternates between a pass and waiting for an action
 * queued by Act. After construction the view changes through set, which edits it under mu_ and
 * then notifies the front end. qmu_ and qcv_ cover the queue and the idle and stopped marks, while
 * busyMu_ orders begin against cancelBusy.
 */
#include "app/controller.h"

#include <filesystem>

#include "app/os.h"
#include "app/texts.h"
#include "base/log.h"
#include "base/paths.h"

namespace tarnok::app {

// api_ is built from site_ and osDesc_, so both must stay declared before it in the class.
Controller::Controller(std::string site, release::Keys keys, std::string dir)
    : site_(std::move(site)),
      keys_(std::move(keys)),
      osDesc_(osDescription()),
      api_(client::New(site_, client::userAgent(appVersion, osDesc_))),
      host_(std::make_shared<Host>()) {
  view_.Dir = std::move(dir);
  view_.Stage = StageWorking;
  view_.Title = "Tarnok Updater";
}

View Controller::view() const {
  std::lock_guard lk(mu_);
  return view_;
}

void Controller::set(const std::function<void(View&)>& fn) {
  {
    std::lock_guard lk(mu_);
    fn(view_);
  }
  // Called with mu_ released: a front end reads the view back through view(), which locks mu_
  // again and would deadlock.
  if (ui_) ui_->Changed();
}

void Controller::working(const std::string& title, const std::string& detail) {
  set([&](View& v) {
    v.Stage = StageWorking;
    v.Title = title;
    v.Detail = detail;
    v.Done = v.Total = 0;
    v.CanPlay = v.CanRetry = v.CanRepair = false;
    v.Code.clear();
  });
}

void Controller::fail(const std::string& title, const Error& err, bool play) {
  std::string detail = friendly(err);
  set([&](View& v) {
    v.Stage = StageFailed;
    v.Title = title;
    v.Detail = detail;
    v.CanRetry = true;
    v.CanPlay = play;
    v.CanRepair = false;
    v.Total = 0;
    v.Code.clear();
  });
}

ProgressFn Controller::progress(const std::string& title) {
  struct Throttle {
    std::mutex mu;
    Clock::time_point last{};  // zero time: the first report always passes
  };
  // Shared, because copying a std::function copies its captures; this way all copies throttle
  // against the same time.
  auto t = std::make_shared<Throttle>();
  return [this, t, title](int64_t done, int64_t total, const std::string& name) {
    std::lock_guard lk(t->mu);
    auto now = Clock::now();
    // With unfinished reports at 0, 60 and 120 ms, the second is dropped and the third shown. A
    // report whose done has reached total passes at any time.
    if (t->last != Clock::time_point{} && now - t->last < std::chrono::milliseconds(100) && done < total) return;
    t->last = now;
    std::string detail = mb(done) + " z " + mb(total) + " · " + name;
    set([&](View& v) {
      v.Title = title;
      v.Done = done;
      v.Total = total;
      v.Detail = detail;
    });
  };
}

bool Controller::gameInstalled() const {
  std::error_code ec;
  // With ec passed, a failed lookup counts as not installed instead of throwing.
  return std::filesystem::exists(pathFromUTF8(view().Dir) / "Client.exe", ec);
}

void Controller::Act(action a) {
  tarnok::Cancel stop;
  {
    std::lock_guard lk(qmu_);
    if (actions_.size() >= kQueueCapacity) return;
    actions_.push_back(a);
    // Whatever the player asks for comes before the next release's pre-load.
    if (preloading_) stop = preloadStop_;
  }
  qcv_.notify_one();
  // Without a pre-load, stop is still a token of its own, and cancelling it disturbs nothing.
  stop.cancel();
}

bool Controller::continueInBackground() {
  std::lock_guard lk(qmu_);
  if (!preloading_) return false;
  background_ = true;
  return true;
}

void Controller::waitIdle() {
  std::unique_lock lk(qmu_);
  qcv_.wait(lk, [&] { return idle_; });
}

bool Controller::waitStopped(std::chrono::milliseconds limit) {
  std::unique_lock lk(qmu_);
  return qcv_.wait_for(lk, limit, [&] { return stopped_; });
}

action Controller::wait() {
  // Cancellation must wake the waiter, so it nudges the queue's condition.
  auto reg = ctx_.onCancel([this] {
    // Holding qmu_ keeps the nudge from falling between the waiter's check and its sleep, where it
    // would be lost.
    std::lock_guard lk(qmu_);
    qcv_.notify_all();
  });
  std::unique_lock lk(qmu_);
  // With an action already queued, idle_ stays false, so waitIdle is not released between two
  // passes.
  if (actions_.empty()) {
    idle_ = true;
    qcv_.notify_all();
  }
  qcv_.wait(lk, [&] { return !actions_.empty() || ctx_.cancelled(); });
  idle_ = false;
  // Tested before the queue is read, so a quit wins over actions still waiting.
  if (ctx_.cancelled()) return actQuit;
  action a = actions_.front();
  actions_.pop_front();
  return a;
}

bool Controller::begin(std::atomic<bool>& flag) {
  std::lock_guard lk(busyMu_);
  if (ctx_.cancelled()) return false;
  flag.store(true);
  return true;
}

bool Controller::cancelBusy() {
  // Cancelling comes before the lock. A begin that gets busyMu_ later sees the cancellation, and
  // one that had it earlier has already set the flag read below.
  ctx_.cancel();
  std::lock_guard lk(busyMu_);
  return writing_.load() || installing_.load();
}

void Controller::Run(const InstallStep& install) {
  // Whoever waits for the worker to settle is not left waiting once it has returned.
  struct Idle {
    Controller& c;
    ~Idle() {
      std::lock_guard lk(c.qmu_);
      c.idle_ = true;
      c.stopped_ = true;
      c.qcv_.notify_all();
    }
  } idleAtEnd{*this};
  if (install) {
    set([](View& v) {
      v.Stage = StageInstall;
      v.Title = "Instalace Tarnoku";
      v.Detail = "Hra se nainstaluje do složky níže. Potom se přihlásíš svým účtem z " + defaultSiteHost() +
                 " a updater stáhne soubory hry.";
    });
    for (;;) {
      action a = wait();
      if (a == actQuit) return;
      // Other actions mean nothing before the game is installed, so they are used up and the wait
      // goes on.
      if (a != actInstall) continue;
      std::string dir = view().Dir;
      if (!begin(installing_)) return;
      set([](View& v) {
        v.Stage = StageWorking;
        v.Title = "Instaluji";
        v.Detail = "Potvrď prosím dotaz Windows (správce).";
        v.Total = 0;
      });
      Status st = install(dir);
      installing_.store(false);
      if (st) break;
      logLine("install " + dir + ": " + st.error().text());
      std::string text = st.error().text();
      set([&](View& v) {
        v.Stage = StageInstall;
        v.Title = "Instalace se nepovedla";
        v.Detail = text;
      });
    }
  }
  // A player who quit during the install gets no pass after it.
  if (ctx_.cancelled()) return;
  // The first pass needs no action and is not a repair; a repair queued meanwhile, as by runCLI,
  // becomes the second pass.
  bool repair = false;
  for (;;) {
    Status st = pass_ ? pass_(repair) : pass(repair);
    if (st) tidyPreload();
    if ((!st && st.error().is(ErrCanceled)) || ctx_.cancelled()) return;
    if (!st) logLine("pass failed: " + st.error().text());
    if (st) preloadNext();
    if (ctx_.cancelled()) return;
    {
      std::lock_guard lk(qmu_);
      if (background_) return;  // the window is gone: the pre-load was all that was left
    }
    action a = wait();
    if (a == actQuit) return;
    // Any action other than actQuit starts another pass, but only actRepair makes it a repair.
    repair = a == actRepair;
  }
}

}  // namespace tarnok::app
