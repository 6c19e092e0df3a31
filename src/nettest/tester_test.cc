/*
 * Exercises the tester's life cycle with lambdas standing in for the network measurement. A run
 * goes on in the background: Refresh and RunAutomatically start it, and the tests poll through
 * finished() before they check its outcome. The lambdas that block watch their context, which is
 * how a time limit or Close gets them to return early.
 */
#include "nettest/tester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nettest {
namespace {

using std::chrono::milliseconds;

// Waits (at most 5 s) for the tester to leave "running".
Report finished(Tester& t) {
  // Giving up after 500 polls is not a failure here: the report returned can still say kRunning,
  // so callers check State themselves.
  for (int i = 0; i < 500 && t.Status().State == kRunning; ++i) std::this_thread::sleep_for(milliseconds(10));
  return t.Status();
}

TEST(Tester, NotRunUntilAsked) {
  Tester t([](const base::Context&) { return Observations{}; });
  const Report r = t.Status();
  EXPECT_EQ(r.State, kNotRun);
  EXPECT_EQ(r.StartedAt, "");
  EXPECT_TRUE(r.Providers.empty());
}

TEST(Tester, RefreshAnswersAtOnceAndJoinsTheRunningRun) {
  // Shared with the run's thread, hence atomic, and declared before the tester so that they
  // outlive the lambda that refers to them.
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  Tester t([&](const base::Context& ctx) {
    ++runs;
    while (!release && !ctx.Done()) std::this_thread::sleep_for(milliseconds(1));
    Observations s;
    s.DNS = Seen::kNo;
    return s;
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(t.Refresh().State, kRunning);
  EXPECT_EQ(t.Refresh().State, kRunning);
  EXPECT_EQ(t.Status().State, kRunning);
  // The run cannot end while release is false, so a Refresh that waited for it would overrun this
  // bound.
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(500));
  release = true;
  const Report r = finished(t);
  EXPECT_EQ(r.State, kDone);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(r.Codes, std::vector<std::string>{kDNSUnavailable});
  EXPECT_FALSE(r.StartedAt.empty());
  EXPECT_FALSE(r.FinishedAt.empty());
  // A later refresh keeps the last findings while it runs again.
  release = false;
  // release is already false again, which holds the second run open while its report is checked.
  const Report again = t.Refresh();
  EXPECT_EQ(again.State, kRunning);
  EXPECT_EQ(again.Codes, r.Codes);
  release = true;
  EXPECT_EQ(finished(t).State, kDone);
  EXPECT_EQ(runs, 2);
}

TEST(Tester, ARunEndsWithinItsLimitWithUnknownVerdicts) {
  TesterSettings settings;
  settings.Limit = milliseconds(100);
  Tester t(
      [](const base::Context& ctx) {
        (void)ctx.Wait(std::chrono::hours(1));
        return Observations{};
      },
      settings);
  const auto before = std::chrono::steady_clock::now();
  t.Refresh();
  const Report r = finished(t);
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(2000));
  EXPECT_EQ(r.State, kDone);
  for (const Verdict& v : r.Providers) EXPECT_EQ(v.Value, kUnknownVerdict) << v.Provider;
  EXPECT_EQ(r.Recommendation, "The test could not finish: test this network again.");
}

TEST(Tester, AutomaticRunsAtMostOncePerInterval) {
  std::atomic<int> runs{0};
  TesterSettings settings;
  settings.AutoInterval = milliseconds(300);
  Tester t(
      [&](const base::Context&) {
        ++runs;
        return Observations{};
      },
      settings);
  EXPECT_TRUE(t.RunAutomatically());
  finished(t);
  // The first run has ended, so this refusal comes from the interval, not from a run in progress.
  EXPECT_FALSE(t.RunAutomatically());
  // The administrator's refresh is not limited.
  t.Refresh();
  finished(t);
  EXPECT_EQ(runs, 2);
  // 350 ms outlasts the 300 ms interval, even counted from the refresh just finished.
  std::this_thread::sleep_for(milliseconds(350));
  EXPECT_TRUE(t.RunAutomatically());
  finished(t);
  EXPECT_EQ(runs, 3);
}

TEST(Tester, CloseEndsARunningRun) {
  Tester t([](const base::Context& ctx) {
    (void)ctx.Wait(std::chrono::hours(1));
    return Observations{};
  });
  t.Refresh();
  const auto before = std::chrono::steady_clock::now();
  t.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(1000));
  // Read without polling: Close must not return before the run has ended.
  EXPECT_EQ(t.Status().State, kDone);
  EXPECT_EQ(t.Refresh().State, kDone) << "no run after Close";
}

}  // namespace
}  // namespace nettest
