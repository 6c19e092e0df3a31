/*
 * Tests of the provider helpers, plus the text of the unavailable error and the JSON form of
 * Settings. Time is driven by a hand-set clock, so the two-minute window is checked without
 * waiting, and retry pauses are cut to 1 ms. Log output is captured by an object that installs
 * itself as the log sink for its lifetime, so each block that checks log lines needs its own.
 */
#include "provider/support.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/mutex.h"
#include "connector/log.h"
#include "provider/errors.h"
#include "provider/runtime.h"

namespace provider {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when a test changes t; readFailures keeps a pointer to it, so it must
// outlive the counters.
struct ManualClock : base::Clock {
  base::Time t = base::Time::FromUnix(1700000000);
  base::Time Now() const override { return t; }
};

TEST(ReadFailures, DaemonExitGivesUpAtOnceByIdentityOnly) {
  ManualClock clock;
  readFailures f(&clock);
  EXPECT_TRUE(f.failed(base::Errorf("status: {}", errDaemonExited)));
  readFailures g(&clock);
  // As a first failure without errDaemonExited in its chain, this is merely counted.
  EXPECT_FALSE(g.failed(base::Join({ErrUnavailable, base::NewError("daemon exited")})));  // same text, other value
}

TEST(ReadFailures, FiveFailuresSpanningTwoMinutes) {
  ManualClock clock;
  readFailures f(&clock);
  const base::Error e = base::NewError("status read failed");
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(f.failed(e));
    clock.t = clock.t.Add(std::chrono::minutes(150) / 60);  // 2.5 minutes apart: ten minutes in all
  }
  // Whole-minute division makes each step 2 minutes (150 / 60), so this fifth failure comes 8
  // minutes after the first and meets both conditions.
  EXPECT_TRUE(f.failed(e));

  readFailures quick(&clock);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(quick.failed(e));
    clock.t = clock.t.Add(10s);
  }
  // Five failures took only 40 seconds; the sixth comes 170 seconds after the first, so count and
  // span are both reached.
  clock.t = clock.t.Add(std::chrono::minutes(2));
  EXPECT_TRUE(quick.failed(e));
  quick.reset();
  EXPECT_FALSE(quick.failed(e));  // a new window starts
}

class Lines {
 public:
  Lines() {
    connector::SetLog([this](std::string_view line) {
      base::MutexLock lock(mu_);
      // Drops the first 27 characters and the last one, so tests compare the message alone.
      lines_.emplace_back(line.substr(27, line.size() - 28));
    });
  }
  // The sink captures this, so it must be removed before the members it writes to are destroyed.
  ~Lines() { connector::SetLog(nullptr); }
  std::vector<std::string> get() {
    base::MutexLock lock(mu_);
    return lines_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST(RetryStop, TwoAttemptsAtMost) {
  {
    Lines log;
    int calls = 0;
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means the second attempt
    // succeeded.
    EXPECT_FALSE(retryStop("tailscale", [&] { return ++calls == 1 ? base::NewError("busy") : base::OK(); }, 1ms));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log.get(), std::vector<std::string>{"tailscale: stop attempt 1 failed: busy"});
  }
  {
    Lines log;
    int calls = 0;
    const base::Error err = retryStop("netbird", [&] { return base::NewError("fail " + std::to_string(++calls)); }, 1ms);
    EXPECT_EQ(err.message(), "fail 2");
    EXPECT_EQ(log.get(), (std::vector<std::string>{"netbird: stop attempt 1 failed: fail 1",
                                                   "netbird: stop attempt 2 failed: fail 2"}));
  }
}

TEST(Concurrently, RunsEveryStepAndJoinsErrorsInOrder) {
  // Atomic because the steps may run on different threads at the same time.
  std::atomic<int> ran{0};
  const base::Error second = base::NewError("second failed");
  const base::Error err = concurrently({[&] { ++ran; return base::OK(); }, [&] { ++ran; return second; },
                                        [&] { ++ran; return base::OK(); }});
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(err.message(), "second failed");
  EXPECT_TRUE(base::Is(err, second));
  // No steps means no error.
  EXPECT_FALSE(concurrently({}));
}

TEST(Reason, IsUnavailable) {
  const base::Error r = reason("x");
  EXPECT_EQ(r.message(), "provider unavailable: x");
  EXPECT_TRUE(base::Is(r, ErrUnavailable));
}

TEST(Settings, EncodingOmitsEmptyAndNeverServiceIds) {
  Settings s;
  s.ServiceIDs = std::vector<std::string>{"dsm-https"};
  EXPECT_EQ(json::Encode(s), "{}");
  s.Mappings = {{5001, "https", 5001}};
  s.ConfirmExposure = true;
  EXPECT_EQ(json::Encode(s), R"({"mappings":[{"localPort":5001,"protocol":"https","publicPort":5001}],"confirmExposure":true})");
}

TEST(Patterns, CompiledAndMatching) {
  const Patterns& p = patterns();
  EXPECT_TRUE(RE2::FullMatch("https://login.tailscale.com/a/17bceb7b0129ba", p.tailscaleLoginURL));
  EXPECT_FALSE(RE2::FullMatch("https://login.tailscale.com/a/17bc?x=1", p.tailscaleLoginURL));
  std::string code;
  EXPECT_TRUE(RE2::FullMatch("https://login.netbird.io/activate?user_code=PGMX-CJCT", p.netbirdLoginURL, &code));
  EXPECT_EQ(code, "PGMX-CJCT");
  EXPECT_TRUE(RE2::FullMatch("nas", p.hostName));
  EXPECT_FALSE(RE2::FullMatch("nas", p.domainName));
  EXPECT_TRUE(RE2::FullMatch("example.com", p.domainName));
  EXPECT_TRUE(RE2::PartialMatch("a%0Ab", p.encodedControl));
  EXPECT_TRUE(RE2::PartialMatch("a%7fb", p.encodedControl));
  // %20 is a space, outside the 00-1f and 7f that count as control characters.
  EXPECT_FALSE(RE2::PartialMatch("a%20b", p.encodedControl));
}

}  // namespace
}  // namespace provider
