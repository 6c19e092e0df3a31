#include "connector/checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/mutex.h"
#include "base/notification.h"
#include "connector/errors.h"

namespace connector {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
class ManualClock : public base::Clock {
 public:
  base::Time Now() const override {
    base::MutexLock lock(mu_);
    return now_;
  }
  void Advance(std::chrono::seconds d) {
    base::MutexLock lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable base::Mutex mu_;
  // This start is 2027-01-15T08:00:00Z, the CheckedAt that the first test expects.
  base::Time now_ GUARDED_BY(mu_) = base::Time::FromUnix(1800000000);
};

// A probe that fails until its `pass_from`-th call, counting calls.
struct ScriptedProbe {
  std::atomic<int> calls{0};
  // Far more than the calls a test makes, so the probe fails until a test lowers it.
  std::atomic<int> pass_from{1000};
  std::atomic<bool> verified{false};
  Probe Func() {
    return [this](const base::Context&, const std::string&) {
      // Counts from 1: with pass_from at 2, the first call fails and the second passes.
      const int n = ++calls;
      if (n >= pass_from) return ProbeResult{verified, base::OK()};
      return ProbeResult{false, ErrNotConnected};
    };
  }
};

// The settings keep a pointer to `clock`, which must outlive the checker. Interval and Retries
// stay at their defaults of 30 s and 3.
CheckerSettings Fast(ManualClock& clock) {
  CheckerSettings s;
  s.Timeout = 200ms;
  s.RetryDelay = 20ms;
  s.Accept = 2s;
  s.Now = &clock;
  return s;
}

TEST(Checker, FirstCheckRetriesThenCachesWithinTheInterval) {
  ManualClock clock;
  ScriptedProbe probe;
  Checker c(probe.Func(), Fast(clock));
  EXPECT_EQ(c.Last("ipv6").State, "not-checked");

  CheckResult r = c.Check(base::Context::Background(), "ipv6");
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.Code, "not_connected");
  // Three failing attempts with two pauses of 20 ms fit well within the 2 s Accept, so Check
  // returns the finished result.
  EXPECT_EQ(r.Attempts, 3);
  EXPECT_FALSE(r.ExternalVerified);
  EXPECT_EQ(r.CheckedAt, "2027-01-15T08:00:00Z");
  EXPECT_EQ(probe.calls, 3);

  // Within the interval: the cached result, no probe.
  clock.Advance(29s);
  EXPECT_EQ(c.Check(base::Context::Background(), "ipv6"), r);
  EXPECT_EQ(probe.calls, 3);
  // After it: one attempt, because the provider has been checked before.
  clock.Advance(1s);
  // Three calls are already counted, so the next one is the fourth and passes at once. The clock
  // now stands exactly 30 s after the first start, which is enough for a new check.
  probe.pass_from = 4;
  probe.verified = true;
  r = c.Check(base::Context::Background(), "ipv6");
  EXPECT_EQ(r.State, "ok");
  EXPECT_EQ(r.Attempts, 1);
  EXPECT_TRUE(r.ExternalVerified);
  EXPECT_TRUE(r.Code.empty());

  // Reset: a first check again, with every retry.
  c.Reset("ipv6");
  // The clock has not moved since the last check, so only the Reset lets this one start. Call 1
  // fails and call 2 passes, which makes two attempts.
  probe.calls = 0;
  probe.pass_from = 2;
  r = c.Check(base::Context::Background(), "ipv6");
  EXPECT_EQ(r.State, "ok");
  EXPECT_EQ(r.Attempts, 2);
}

TEST(Checker, ARequestDuringACheckGetsCheckingWithThePreviousDetails) {
  ManualClock clock;
  std::atomic<bool> hang{false};
  CheckerSettings s = Fast(clock);
  // Accept is shorter than Timeout, so a request returns while a hanging attempt still runs.
  s.Accept = 50ms;
  s.Timeout = 300ms;
  s.Retries = 1;
  Checker c(
      [&hang](const base::Context& ctx, const std::string&) {
        if (hang) return ProbeResult{false, ctx.Wait(10s)};  // cut by the attempt's limit
        return ProbeResult{true, base::OK()};
      },
      s);
  const CheckResult first = c.Check(base::Context::Background(), "cloudflare");
  ASSERT_EQ(first.State, "ok");

  hang = true;
  clock.Advance(30s);
  const auto begun = std::chrono::steady_clock::now();
  CheckResult r = c.Check(base::Context::Background(), "cloudflare");
  // Less than the 300 ms attempt limit, so Check must have returned on Accept and not because the
  // check ended.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 250ms);
  EXPECT_EQ(r.State, "checking");
  EXPECT_EQ(r.CheckedAt, first.CheckedAt);
  // This count and the verified flag come from the first check.
  EXPECT_EQ(r.Attempts, 1);
  EXPECT_TRUE(r.ExternalVerified);
  // A request that gives up sooner also gets "checking"; the check is shared.
  auto [gone, cancel] = base::WithCancel(base::Context::Background());
  cancel.Cancel();
  EXPECT_EQ(c.Check(gone, "cloudflare").State, "checking");

  // Polls for at least a second, well past the 300 ms limit; Last starts no check of its own.
  for (int i = 0; i < 100 && c.Last("cloudflare").State == "checking"; ++i) std::this_thread::sleep_for(10ms);
  r = c.Last("cloudflare");
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.Code, "check_timeout");
  EXPECT_FALSE(r.ExternalVerified);
}

// A check that outlasts both the request's wait and the interval: the next request gets its
// result rather than starting another check, so a page that asks again until the check ends
// sees it end on any machine.
TEST(Checker, AFinishedCheckReachesTheNextRequestBeforeAnotherStarts) {
  ManualClock clock;
  CheckerSettings s = Fast(clock);
  s.Accept = 200ms;
  s.Retries = 1;
  // The attempt's own limit far beyond the request's wait: only `release` ends the first check,
  // however slow the machine.
  s.Timeout = 30s;
  std::atomic<int> calls{0};
  base::Notification release;
  Checker c(
      [&](const base::Context& ctx, const std::string&) {
        ++calls;
        (void)release.WaitFor(ctx, 30s);
        return ProbeResult{false, base::OK()};
      },
      s);
  EXPECT_EQ(c.Check(base::Context::Background(), "tailscale").State, "checking");
  release.Notify();
  for (int i = 0; i < 200 && c.Last("tailscale").State == "checking"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(c.Last("tailscale").State, "ok");

  clock.Advance(31s);
  const CheckResult seen = c.Check(base::Context::Background(), "tailscale");
  EXPECT_EQ(seen.State, "ok");
  EXPECT_EQ(calls, 1);
  // Seen once, the interval rules again: a new check starts (finished within the request's wait
  // or still running on a slow machine).
  const std::string next = c.Check(base::Context::Background(), "tailscale").State;
  EXPECT_TRUE(next == "ok" || next == "checking") << next;
  for (int i = 0; i < 500 && calls < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 2);
}

TEST(Checker, CodesAndClosing) {
  ManualClock clock;
  CheckerSettings s = Fast(clock);
  s.Retries = 1;
  Checker plain([](const base::Context&, const std::string&) { return ProbeResult{false, base::NewError("odd")}; }, s);
  // The probe's error carries no code, so the fallback is used.
  EXPECT_EQ(plain.Check(base::Context::Background(), "x").Code, "check_failed");

  // Closing ends a pause between attempts at once, and a reset entry's check finishes unseen.
  s.Retries = 3;
  // Much longer than the 2 s allowed below, so the test passes only if Close cuts the pause short.
  s.RetryDelay = 10s;
  s.Accept = 20ms;
  std::atomic<int> calls{0};
  auto c = std::make_unique<Checker>(
      [&calls](const base::Context&, const std::string&) {
        ++calls;
        return ProbeResult{false, ErrNotConnected};
      },
      s);
  // The first attempt fails at once; after 20 ms the check is still in its pause.
  EXPECT_EQ(c->Check(base::Context::Background(), "ipv6").State, "checking");
  c->Reset("ipv6");
  EXPECT_EQ(c->Last("ipv6").State, "not-checked");
  const auto begun = std::chrono::steady_clock::now();
  c->Close();
  // The destructor waits for the task, so `calls` is final when it is compared.
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_EQ(calls, 1);
}

TEST(Checker, StatusProbe) {
  std::string state = "connected";
  const Probe p = StatusProbe([&state](const std::string& provider) {
    Status s;
    s.Provider = provider;
    s.State = state;
    return s;
  });
  ProbeResult r = p(base::Context::Background(), "ipv6");
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.externalVerified);
  // The probe holds a reference to `state`, so the same probe now answers differently.
  state = "connecting";
  EXPECT_EQ(p(base::Context::Background(), "ipv6").error, ErrNotConnected);
}

}  // namespace
}  // namespace connector
