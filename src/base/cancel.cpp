/*
 * Handles of one token share a CancelState, which keeps the first error, the registered callbacks
 * and the condition variable that sleepers wait on. Firing it sets the error under the lock, wakes
 * the sleepers and then runs the callbacks outside the lock. A child is a callback registered with
 * its parent, so cancellation travels down the tree, and one timer thread fires the deadlines.
 * Parents and the timer hold children weakly, so an unused child can go away early.
 */
#include "base/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnok {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadline = Error::Sentinel("context deadline exceeded");

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  uint64_t runningId = 0;  // callback being run outside the lock
  std::thread::id runner;
  Cancel::Registration parentReg;

  void fire(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      // The first reason wins: a deadline passing after an explicit cancel changes nothing.
      if (err) return;
      err = why;
      // The callbacks are taken out so that they run without mu; the one made by child() locks
      // this same mutex to read the error.
      cbs.swap(callbacks);
      // Lets a callback drop its own registration: unregister sees its own thread here and does
      // not wait for itself.
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) {
      {
        std::lock_guard lk(mu);
        runningId = id;
      }
      fn();
    }
    {
      std::lock_guard lk(mu);
      // Registration ids start at 1, so 0 matches none and releases an unregister still waiting.
      runningId = 0;
    }
    cv.notify_all();
  }

  void unregister(uint64_t id) {
    std::unique_lock lk(mu);
    callbacks.erase(id);
    // A callback already running on another thread finishes before we return.
    if (runner != std::this_thread::get_id())
      cv.wait(lk, [&] { return runningId != id; });
  }
};

namespace {

// One thread for every deadline in the process; started on first use, never stopped.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static auto* t = new DeadlineTimer();  // lives until exit; its thread is detached
    return *t;
  }
  void add(Clock::time_point when, std::weak_ptr<CancelState> s) {
    {
      std::lock_guard lk(mu_);
      // A multimap keeps equal deadlines apart and the earliest one first.
      queue_.emplace(when, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        // A wake may mean that an earlier deadline was added, so the loop looks at the front of
        // the queue again.
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (!s) continue;
      // Callbacks may create tokens with deadlines, and add() needs this mutex. They run on this
      // thread, so a slow one delays the deadlines after it.
      lk.unlock();
      s->fire(ErrDeadline);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CancelState>> queue_;
  bool started_ = false;
};

}  // namespace

Cancel::Cancel() : s_(std::make_shared<CancelState>()) {}

Cancel Cancel::child() const {
  Cancel c;
  std::weak_ptr<CancelState> weak = c.s_;
  std::weak_ptr<CancelState> parent = s_;
  // Hands on the parent's own error, so a parent's deadline appears as ErrDeadline in the child
  // too. If the parent is already cancelled, onCancel runs this at once and the child starts out
  // cancelled.
  c.s_->parentReg = onCancel([weak, parent] {
    auto s = weak.lock();
    auto p = parent.lock();
    if (!s) return;
    Error why = ErrCanceled;
    if (p) {
      std::lock_guard lk(p->mu);
      why = p->err;
    }
    s->fire(why);
  });
  return c;
}

Cancel Cancel::withDeadline(Clock::time_point deadline) const {
  Cancel c = child();
  if (deadline <= Clock::now()) {
    c.s_->fire(ErrDeadline);
  } else {
    DeadlineTimer::get().add(deadline, c.s_);
  }
  return c;
}

void Cancel::cancel() const { s_->fire(ErrCanceled); }
// An empty error would leave the token looking live, so ErrCanceled takes its place.
void Cancel::cancel(const Error& why) const { s_->fire(why ? why : ErrCanceled); }

bool Cancel::cancelled() const {
  std::lock_guard lk(s_->mu);
  return static_cast<bool>(s_->err);
}

Error Cancel::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

Status Cancel::check() const {
  if (Error e = err()) return e;
  return {};
}

Status Cancel::sleep(Clock::duration d) const {
  std::unique_lock lk(s_->mu);
  // The predicate covers spurious wakes and a token cancelled before the sleep began.
  s_->cv.wait_for(lk, d, [&] { return static_cast<bool>(s_->err); });
  if (s_->err) return s_->err;
  return {};
}

void Cancel::waitCancelled() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return static_cast<bool>(s_->err); });
}

// The check and the registration share one lock, so a cancellation cannot slip in between them
// unseen. On a cancelled token fn runs on the caller's thread, outside the lock, and the returned
// registration is empty.
Cancel::Registration Cancel::onCancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->err) {
      r.state_ = s_;
      r.id_ = s_->nextId++;
      s_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

Cancel::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Cancel::Registration& Cancel::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Unregisters the callback held so far, which would otherwise stay with its token and have no
    // owner to remove it.
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Cancel::Registration::~Registration() { reset(); }

void Cancel::Registration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->unregister(id_);
  state_.reset();
  id_ = 0;
}

}  // namespace tarnok
