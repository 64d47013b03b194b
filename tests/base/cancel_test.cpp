/*
 * Checks cancellation tokens that form a tree: cancelling one ends its descendants but not its
 * parent. A token ends by a direct cancel, through its parent or by its deadline, and keeps the
 * error that says why. Sleeps and registered callbacks react to all of this, partly from other
 * threads, so the tests wait or join before reading results.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnok {
namespace {

using namespace std::chrono_literals;

TEST(Cancel, CancellingAParentEndsChildrenAndSleeps) {
  Cancel root;
  Cancel kid = root.child();
  Cancel grandkid = kid.child();
  // Atomic because the callback may run on another thread than the one reading it.
  std::atomic<bool> called = false;
  auto reg = grandkid.onCancel([&] { called = true; });
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    root.cancel();
  });
  auto start = Clock::now();
  // The sleep should break off after about 20 ms. The 5-second bound below leaves room for a slow
  // machine yet is far below the full 30.
  Status s = grandkid.sleep(30s);
  // The sleep can wake while root.cancel() is still at work. Joining first makes sure that call
  // has returned before the flag is read.
  t.join();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrCanceled));
  EXPECT_TRUE(called);
  EXPECT_TRUE(kid.cancelled());
}

TEST(Cancel, ChildCancelDoesNotReachParent) {
  Cancel root;
  Cancel kid = root.child();
  kid.cancel();
  EXPECT_TRUE(kid.cancelled());
  EXPECT_FALSE(root.cancelled());
  EXPECT_TRUE(root.check());
}

TEST(Cancel, DeadlineCancelsWithItsOwnErrorAndFiresCallbacks) {
  Cancel root;
  Cancel d = root.withTimeout(30ms);
  std::atomic<bool> called = false;
  auto reg = d.onCancel([&] { called = true; });
  d.waitCancelled();
  EXPECT_TRUE(d.err().is(ErrDeadline));
  // Callbacks run on the timer's thread right after the token is marked.
  for (int i = 0; i < 500 && !called; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(called);
  EXPECT_FALSE(root.cancelled());
  EXPECT_TRUE(root.withTimeout(-1s).err().is(ErrDeadline));  // already past
}

TEST(Cancel, OnCancelAfterCancelRunsAtOnceAndUnregisteredNeverRuns) {
  Cancel c;
  int runs = 0;
  {
    // The registration ends with this block. Were it still active at the cancel, runs would end at
    // 11 instead of 1.
    auto reg = c.onCancel([&] { runs += 10; });
  }
  c.cancel();
  auto reg = c.onCancel([&] { runs++; });
  EXPECT_EQ(runs, 1);
}

TEST(Cancel, ChildOfCancelledParentStartsCancelled) {
  Cancel root;
  // A child made later takes over the parent's reason, not just the cancelled state.
  root.cancel(Error::Sentinel("why"));
  EXPECT_EQ(root.child().err().text(), "why");
}

}  // namespace
}  // namespace tarnok
