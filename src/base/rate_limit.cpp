#include "base/rate_limit.h"

#include <algorithm>

namespace tarnok {

namespace {
// A waiting reader looks at the rate again at least this often.
constexpr auto kRecheck = std::chrono::milliseconds(100);
// The smallest read worth a system call, even at a crawl.
constexpr int64_t kMinBurst = 4096;
}  // namespace

int64_t RateLimit::burst(int64_t rate) { return std::max(rate / 20, kMinBurst); }

void RateLimit::setRate(int64_t bytesPerSecond) {
  std::lock_guard l(mu_);
  rate_.store(std::max<int64_t>(bytesPerSecond, 0), std::memory_order_relaxed);
  // A new limit starts afresh: neither a debt nor savings carry over from the old one.
  started_ = false;
}

size_t RateLimit::chunk(size_t n) const {
  int64_t r = rate();
  if (r <= 0) return n;
  return std::min(n, static_cast<size_t>(burst(r)));
}

void RateLimit::refill(int64_t rate, Clock::time_point now) {
  if (!started_) {
    started_ = true;
    tokens_ = burst(rate);
    last_ = now;
    return;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
  if (ns <= 0) return;
  // Whole bytes only, with the remainder of the time kept for the next refill, so that
  // many small refills add up to exactly the rate.
  __int128 earned = static_cast<__int128>(rate) * ns / 1'000'000'000;
  if (earned == 0) return;
  last_ += std::chrono::nanoseconds(static_cast<int64_t>(earned * 1'000'000'000 / rate));
  tokens_ = static_cast<int64_t>(std::min<__int128>(tokens_ + earned, burst(rate)));
}

Status RateLimit::take(const Cancel& ctx, size_t n) {
  if (rate() <= 0) return {};
  std::unique_lock l(mu_);
  int64_t r = rate();
  if (r <= 0) return {};
  refill(r, time_.now());
  tokens_ -= static_cast<int64_t>(std::min<size_t>(n, INT64_MAX / 2));
  for (;;) {
    r = rate();
    if (r <= 0) return {};
    refill(r, time_.now());
    if (tokens_ >= 0) return {};
    // The time the debt needs at this rate, rounded up, but never longer than a recheck.
    __int128 debtNs = static_cast<__int128>(-tokens_) * 1'000'000'000;
    auto need = std::chrono::nanoseconds(static_cast<int64_t>((debtNs + r - 1) / r));
    Clock::duration wait = std::min<Clock::duration>(need, kRecheck);
    l.unlock();
    TARNOK_TRY(time_.sleep(ctx, wait));
    l.lock();
  }
}

Result<int64_t> parseRate(std::string_view text) {
  auto bad = [&] {
    return Error::New("not a rate in bytes per second (a whole number, optionally with k, M or G)");
  };
  size_t digits = 0;
  int64_t n = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; digits++) {
    if (n > (INT64_MAX - 9) / 10) return bad();
    n = n * 10 + (text[digits] - '0');
  }
  if (digits == 0 || text.size() - digits > 1) return bad();
  int64_t unit = 1;
  if (digits < text.size()) {
    switch (text[digits]) {
      case 'b': case 'B': unit = 1; break;
      case 'k': case 'K': unit = int64_t{1} << 10; break;
      case 'm': case 'M': unit = int64_t{1} << 20; break;
      case 'g': case 'G': unit = int64_t{1} << 30; break;
      default: return bad();
    }
  }
  if (n > INT64_MAX / unit) return bad();
  return n * unit;
}

}  // namespace tarnok
