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
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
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
