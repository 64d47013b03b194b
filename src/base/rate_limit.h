// The player's download speed limit: one token bucket that every download of the
// process draws on, whichever host it reads from.
//
// A read is charged after its bytes have arrived. While the bucket is overdrawn the
// reader waits until the rate has paid the debt back, so over seconds the bytes delivered
// are the rate times the time, give or take one burst per reader. Readers ask for at
// most one burst (a twentieth of a second of the rate) at a time and the bucket never
// saves more than that, so a download that paused does not rush ahead afterwards. A
// waiting reader looks at the rate again at least every 100 ms: a new limit, or none,
// takes effect in the middle of a download. Without a limit a read costs one atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/cancel.h"
#include "base/result.h"

namespace tarnok {

class RateLimit {
 public:
  // Time as the limit sees it; tests replace it with a clock of their own.
  struct Time {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Waits d or until ctx is cancelled (then returns its error).
    std::function<Status(const Cancel& ctx, Clock::duration d)> sleep =
        [](const Cancel& ctx, Clock::duration d) { return ctx.sleep(d); };
  };

  RateLimit() : RateLimit(Time{}) {}
  explicit RateLimit(Time t) : time_(std::move(t)) {}

  // Bytes per second; 0 (or less) for none. Takes effect for readers already waiting.
  void setRate(int64_t bytesPerSecond);
  int64_t rate() const { return rate_.load(std::memory_order_relaxed); }

  // The most a read should ask for now: n without a limit, else at most one burst.
  size_t chunk(size_t n) const;
  // Charges n received bytes and waits while the budget is overdrawn. Only the
  // cancellation of ctx ends the wait early, with its error.
  Status take(const Cancel& ctx, size_t n);

 private:
  static int64_t burst(int64_t rate);
  void refill(int64_t rate, Clock::time_point now);

  Time time_;
  std::atomic<int64_t> rate_{0};
  std::mutex mu_;
  int64_t tokens_ = 0;  // bytes that may be read now; below 0 while overdrawn
  Clock::time_point last_{};
  bool started_ = false;
};

// A rate as curl's --limit-rate reads it: a whole number of bytes per second, with an
// optional unit k, M or G (1024-based, either letter case) or b for plain bytes.
Result<int64_t> parseRate(std::string_view text);

}  // namespace tarnok
