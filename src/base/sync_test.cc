#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/notification.h"
#include "base/task_group.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Notification, WaitEndsOnNotifyTimeoutOrContext) {
  Notification n;
  EXPECT_FALSE(n.WaitFor(10ms));
  auto [ctx, cancel_handle] = WithCancel(Context::Background());
  CancelHandle& cancel = cancel_handle;
  std::thread t([&cancel] {
    std::this_thread::sleep_for(10ms);
    cancel.Cancel();
  });
  const auto start = SteadyClock::now();
  EXPECT_FALSE(n.WaitFor(ctx, 10s));
  EXPECT_LT(SteadyClock::now() - start, 5s);
  t.join();
  std::thread notifier([&] { n.Notify(); });
  EXPECT_TRUE(n.WaitFor(10s));
  notifier.join();
  EXPECT_TRUE(n.HasBeenNotified());
  EXPECT_TRUE(n.WaitFor(ctx, 0ms));  // already raised wins over an ended context
}

TEST(Notification, WaitEndsAtTheContextDeadline) {
  Notification n;
  // Taken before the deadline is set: the wait ends 20 ms after that, not after the wait begins.
  const auto start = SteadyClock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(n.Wait(ctx));  // no timeout of its own: the deadline ends it
  EXPECT_GE(SteadyClock::now() - start, 20ms);
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_FALSE(n.WaitFor(ctx, 10s));  // an ended context ends a wait at once
  std::thread notifier([&] { n.Notify(); });
  EXPECT_TRUE(n.Wait(Context::Background()));
  notifier.join();
}

TEST(TaskGroup, JoinsEveryTask) {
  std::atomic<int> ran{0};
  {
    TaskGroup group;
    for (int i = 0; i < 20; ++i) group.Go([&] { ++ran; });
    group.Wait();
    EXPECT_EQ(ran, 20);
    group.Go([&] {
      std::this_thread::sleep_for(5ms);
      ++ran;
    });
  }  // the destructor joins the last one
  EXPECT_EQ(ran, 21);
}

}  // namespace
}  // namespace base
