// Cancellation tokens with derived tokens and deadlines.
//
// A Cancel token is a cheap shared handle. Cancelling a token cancels every token
// derived from it; a derived token with a deadline cancels itself when the deadline
// passes (with ErrDeadline), so waits and callbacks see deadlines and explicit
// cancellation the same way.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/result.h"

namespace tarnok {

// The cancellation error: the operation was cancelled by its caller.
extern const Error ErrCanceled;
// The operation ran past its deadline.
extern const Error ErrDeadline;

using Clock = std::chrono::steady_clock;

class CancelState;

class Cancel {
 public:
  // A token that is never cancelled unless cancel() is called on it (a root).
  Cancel();

  // A token cancelled with its parent, or by its own cancel().
  Cancel child() const;
  // A child that also ends at the given time (or at the parent's, if earlier).
  Cancel withDeadline(Clock::time_point deadline) const;
  Cancel withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

  // Cancels this token and its descendants with ErrCanceled (or the given error).
  void cancel() const;
  void cancel(const Error& why) const;

  bool cancelled() const;
  // ErrCanceled, ErrDeadline or the error given to cancel(); none while live.
  Error err() const;
  // Result-shaped check for loops: an error when cancelled.
  Status check() const;

  // Sleeps for d, returning early with err() when cancelled.
  Status sleep(Clock::duration d) const;
  // Blocks until cancelled.
  void waitCancelled() const;

  // Calls fn once when the token is cancelled (at once if it already is). The returned
  // registration unregisters on destruction; fn never runs after that returns.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class Cancel;
    std::weak_ptr<CancelState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  explicit Cancel(std::shared_ptr<CancelState> s) : s_(std::move(s)) {}
  std::shared_ptr<CancelState> s_;
};

}  // namespace tarnok
