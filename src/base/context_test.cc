/*
 * These tests fix how a context ends and which reason it then reports: by a cancel call, by a
 * deadline, or by its handle going away. Contexts are built from Background, often in chains of
 * parent and child, and Err, Wait and AfterDone are checked before and after the end. Ending
 * travels down a chain and not up it. Waits meant to be cut short get a bound of 10 s, far above
 * the few milliseconds the event needs.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Wait(1ms));
}

TEST(Context, CancelEndsChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  // Cancelling the middle of three levels shows both directions at once: the child and grandchild
  // end, the parent stays live.
  cancel_child.Cancel();
  EXPECT_FALSE(parent.Err());
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  cancel_child.Cancel();  // repeatable
  cancel_parent.Cancel();
  EXPECT_EQ(parent.Err(), ErrCanceled);
  cancel_grandchild.Cancel();
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel.Cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_EQ(child.Err(), ErrCanceled);
  cancel_child.Cancel();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ctx.Err());
  // The 20 ms deadline must cut this wait short, and the result is the context's reason rather
  // than the success of a wait that ran out.
  EXPECT_EQ(ctx.Wait(10s), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel.Cancel();  // a later cancel does not change the reason
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(parent, 10s);
  ASSERT_TRUE(child.Deadline());
  // The child asks for 10 s but its parent ends after 30 ms, so both report the very same time
  // point.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_EQ(child.Wait(10s), ErrDeadlineExceeded);
  cancel_child.Cancel();
  cancel_parent.Cancel();
}

TEST(Context, WaitReturnsSuccessWhenTheTimeoutPassesFirst) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const auto start = SteadyClock::now();
  EXPECT_FALSE(ctx.Wait(20ms));
  EXPECT_GE(SteadyClock::now() - start, 20ms);
  cancel.Cancel();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel_handle] = WithCancel(Context::Background());
  // The lambda captures this plain reference because not every compiler accepts the capture of a
  // structured binding.
  CancelHandle& cancel = cancel_handle;
  std::thread t([&cancel] {
    std::this_thread::sleep_for(10ms);
    cancel.Cancel();
  });
  EXPECT_EQ(ctx.Wait(10s), ErrCanceled);
  // The thread uses the handle by reference, so it must finish before the handle is destroyed.
  t.join();
}

TEST(Context, AfterDoneRunsOnceOnEndAndNotAfterRemoval) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0}, removed_runs{0};
  // The registration is kept in a variable because dropping it removes the callback, as the next
  // one shows by leaving its block before the cancel.
  auto reg = ctx.AfterDone([&] { ++runs; });
  { auto gone = ctx.AfterDone([&] { ++removed_runs; }); }
  cancel.Cancel();
  cancel.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  auto late = ctx.AfterDone([&] { ++runs; });  // runs at once on an ended context
  EXPECT_EQ(runs, 2);
}

TEST(Context, HandleCancelsWhenItGoesOutOfScope) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  Context escaped = Context::Background();
  {
    auto [child, cancel_child] = WithTimeout(parent, 10s);
    // This copy outlives the handle and still sees the end, so copies share one state.
    escaped = child;
    EXPECT_FALSE(escaped.Err());
  }
  EXPECT_EQ(escaped.Err(), ErrCanceled);
  EXPECT_FALSE(parent.Err());

  // A moved handle cancels once, from its new place.
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelHandle moved = std::move(cancel);
  EXPECT_FALSE(ctx.Err());
  moved = CancelHandle();  // assigning over a live handle cancels what it held
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

TEST(Context, DeadlineIsObservedWithoutATimerThread) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  std::this_thread::sleep_for(10ms);
  // Nothing watched the clock; the first look ends the context with the right reason.
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  std::atomic<bool> fired{false};
  auto reg = ctx.AfterDone([&] { fired = true; });
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace base
