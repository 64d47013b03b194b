#include "base/rate_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnok {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t MiB = 1 << 20;

// A clock that moves only when the limit sleeps; hook runs after each sleep.
struct FakeTime {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  std::vector<Clock::duration> sleeps;
  std::function<void()> hook;

  RateLimit::Time time() {
    return {[this] { return now; },
            [this](const Cancel& ctx, Clock::duration d) -> Status {
              TARNOK_TRY(ctx.check());
              sleeps.push_back(d);
              now += d;
              if (hook) hook();
              return ctx.check();
            }};
  }
  double elapsed(Clock::time_point from) const { return std::chrono::duration<double>(now - from).count(); }
};

// Reads as fast as the limit lets one reader go, for `span` of fake time; returns the bytes.
int64_t readFor(RateLimit& limit, FakeTime& t, Clock::duration span, size_t ask = 256 << 10) {
  auto end = t.now + span;
  int64_t got = 0;
  Cancel ctx;
  while (t.now < end) {
    size_t n = limit.chunk(ask);
    EXPECT_TRUE(limit.take(ctx, n));
    got += static_cast<int64_t>(n);
  }
  return got;
}

TEST(RateLimit, OffCostsNothing) {
  FakeTime t;
  RateLimit limit(t.time());
  EXPECT_EQ(limit.chunk(256 << 10), size_t{256 << 10});
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(limit.take(Cancel(), 256 << 10));
  EXPECT_TRUE(t.sleeps.empty());
  // Turned off again after a limit: no debt survives.
  limit.setRate(1000);
  ASSERT_TRUE(limit.take(Cancel(), 4096));
  limit.setRate(0);
  ASSERT_TRUE(limit.take(Cancel(), 1 << 30));
  EXPECT_TRUE(t.sleeps.empty());
}

TEST(RateLimit, ExactOverSecondsWithSmallBursts) {
  for (int64_t rate : {int64_t{1000}, 100 * int64_t{1024}, MiB, 10 * MiB, 100 * MiB}) {
    SCOPED_TRACE(rate);
    FakeTime t;
    RateLimit limit(t.time());
    limit.setRate(rate);
    int64_t burst = std::max<int64_t>(rate / 20, 4096);
    EXPECT_EQ(limit.chunk(1 << 30), static_cast<size_t>(burst));
    auto start = t.now;
    int64_t got = readFor(limit, t, seconds(30));
    double want = rate * t.elapsed(start);
    // One burst ahead at most (the bucket starts full), never behind by more than a read.
    EXPECT_LE(got, want + burst);
    EXPECT_GE(got, want - burst);
    // No wait is ever longer than the recheck period.
    for (auto d : t.sleeps) EXPECT_LE(d, milliseconds(100));
  }
}

TEST(RateLimit, OneBudgetForEveryReader) {
  // Four readers taking turns, as the download workers do, share one rate between them.
  FakeTime t;
  RateLimit limit(t.time());
  limit.setRate(MiB);
  auto start = t.now;
  int64_t got[4] = {};
  while (t.now < start + seconds(20))
    for (auto& g : got) {
      size_t n = limit.chunk(256 << 10);
      ASSERT_TRUE(limit.take(Cancel(), n));
      g += static_cast<int64_t>(n);
    }
  int64_t total = got[0] + got[1] + got[2] + got[3];
  double want = MiB * t.elapsed(start);
  EXPECT_NEAR(static_cast<double>(total), want, 4 * (MiB / 20.0));
  for (auto g : got) EXPECT_NEAR(static_cast<double>(g), want / 4, MiB / 10.0);
}

TEST(RateLimit, APauseSavesOnlyOneBurst) {
  FakeTime t;
  RateLimit limit(t.time());
  limit.setRate(MiB);
  readFor(limit, t, seconds(2));
  t.now += seconds(60);  // the player's line was busy elsewhere
  auto start = t.now;
  int64_t got = readFor(limit, t, seconds(5));
  EXPECT_LE(got, MiB * t.elapsed(start) + MiB / 20);
}

TEST(RateLimit, ANewRateTakesEffectWhileWaiting) {
  struct Case {
    const char* name;
    int64_t to;
    double atMost;  // seconds the overdrawn take may still wait after the change
    int64_t taken = 10 * MiB;
  } cases[] = {
      {"none", 0, 0.0},
      {"faster", 100 * MiB, 0.2},
      // The debt run up at the old rate is forgiven: repaying 10 GiB at the new one
      // would still take minutes.
      {"faster, after a debt of 10 GiB", 100 * MiB, 0.0, 10240 * MiB},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime t;
    RateLimit limit(t.time());
    limit.setRate(1024);
    // 10 MiB at 1 kB/s would take hours; the player changes the limit after a second.
    auto start = t.now;
    t.hook = [&] {
      if (t.now - start >= seconds(1) && limit.rate() == 1024) limit.setRate(c.to);
    };
    ASSERT_TRUE(limit.take(Cancel(), size_t(c.taken)));
    EXPECT_LE(t.elapsed(start), 1.1 + c.atMost);
  }
}

TEST(RateLimit, CancellationEndsTheWait) {
  FakeTime t;
  RateLimit limit(t.time());
  limit.setRate(1000);
  Cancel ctx;
  t.hook = [&] {
    if (t.sleeps.size() == 3) ctx.cancel();
  };
  Status st = limit.take(ctx, 1 << 20);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrCanceled));
  EXPECT_EQ(t.sleeps.size(), 3u);
}

TEST(RateLimit, ParseRateAsCurlReadsIt) {
  struct {
    const char* text;
    int64_t want;  // -1: refused
  } cases[] = {
      {"0", 0},          {"1000", 1000},       {"200k", 200 << 10}, {"200K", 200 << 10},
      {"1M", MiB},       {"3m", 3 * MiB},      {"1G", 1 << 30},     {"2g", int64_t{2} << 30},
      {"512b", 512},     {"007", 7},           {"", -1},            {"k", -1},
      {"1.5M", -1},      {"-1", -1},           {"+1", -1},          {"1MB", -1},
      {"1 M", -1},       {" 1", -1},           {"1T", -1},          {"abc", -1},
      {"99999999999999999999", -1},            {"9999999999G", -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseRate(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find("not a rate"), std::string::npos);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace tarnok
