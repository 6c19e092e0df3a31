/*
 * Drives Async against a fake selection whose connect and disconnect calls block on gates, so a
 * test decides when a background job may finish. The length of the Accept window then decides
 * which answer is checked: a short one yields the provisional status, a long one with an open gate
 * yields the final result. Once a provisional answer has been given, tests set the fake's result,
 * open the gate, poll until no job shows, and read what Async remembered through Status().
 * Recorded calls and captured log lines prove the order in which jobs reached the selection and
 * how they ended.
 */
#include "connector/async.h"

#include <gtest/gtest.h>

#include <thread>

#include "connector/errors.h"
#include "connector/log.h"

namespace connector {
namespace {

using namespace std::chrono_literals;

const base::Context kBg = base::Context::Background();

Status Entry(const std::string& provider, const std::string& state, const std::string& code = "") {
  Status s;
  s.Provider = provider;
  s.State = state;
  s.Code = code;
  return s;
}

// The combined status itself stays "disconnected" whatever its entries say, so tests read the
// entries to learn a provider's state.
Status Combined(std::vector<Status> entries) {
  Status s = Entry(kProviderMultiple, kStateDisconnected);
  s.Connections = std::move(entries);
  return s;
}

// The selection behind Async: each operation waits until the test releases it.
class FakeInner : public Controller {
 public:
  bool HasDisconnectProvider() const override { return true; }
  bool HasForget() const override { return true; }
  StatusResult Connect(const base::Context& ctx, const Request& r) override {
    // Recorded before the wait, so Calls() shows a connect that has started even while its gate is
    // still closed.
    Record("connect " + r.Provider);
    // False means the context ended or 10 s passed with the gate closed. Waiting on kBg instead
    // makes the fake deaf to cancellation, so that only the gate ends the call early.
    const bool released = connect_gate.WaitFor(honour_ctx ? ctx : kBg, 10s);
    // mu is taken only after the wait. A test can therefore call Set while the connect is blocked,
    // and the job returns the values in force when it is released.
    base::MutexLock lock(mu);
    if (!released) return {status, base::NewError("start interrupted")};
    return {status, connect_err};
  }
  StatusResult Disconnect() override {
    Record("disconnect all");
    // The wait's result is ignored: with the gate still closed, the disconnect goes on after 10 s
    // and returns the configured outcome.
    disconnect_gate.WaitFor(10s);
    base::MutexLock lock(mu);
    return {status, disconnect_err};
  }
  StatusResult DisconnectProvider(const std::string& p) override {
    Record("disconnect " + p);
    disconnect_gate.WaitFor(10s);
    base::MutexLock lock(mu);
    return {status, disconnect_err};
  }
  // Reports the context's error alongside a filled-in Forgot, so a cancelled forget ends at once
  // but still carries an outcome. Forgot is set on the status as a whole, not on the provider's
  // entry.
  StatusResult Forget(const base::Context& ctx, const std::string& p) override {
    Record("forget " + p);
    if (gate_forget) (void)forget_gate.WaitFor(ctx, 10s);
    base::MutexLock lock(mu);
    connector::Status s = status;
    s.Forgot = Forgot{{"settings of " + p}, {"the tailnet"}};
    return {s, ctx.Err()};
  }
  connector::Status Status() override {
    bool hold = false;
    {
      base::MutexLock lock(mu);
      // Swapping under the lock uses the flag up, so one Status call is held and later ones pass
      // straight through.
      std::swap(hold, hold_status);
    }
    // The hold happens without mu, so Set and other operations can proceed meanwhile. The status
    // is read only after the release and thus shows what changed during the hold.
    if (hold) {
      status_held.Notify();
      (void)status_release.WaitFor(10s);
    }
    base::MutexLock lock(mu);
    return status;
  }
  base::Error Stop() override {
    Record("stop");
    return {};
  }

  void Record(const std::string& call) {
    base::MutexLock lock(mu);
    calls.push_back(call);
  }
  std::vector<std::string> Calls() {
    base::MutexLock lock(mu);
    return calls;
  }
  // Replaces all three values together: an error left out is reset to none, which is how a later
  // Set turns a failing connect into a succeeding one.
  void Set(connector::Status s, base::Error connect = {}, base::Error disconnect = {}) {
    base::MutexLock lock(mu);
    status = std::move(s);
    connect_err = std::move(connect);
    disconnect_err = std::move(disconnect);
  }

  // A gate stays open once notified, so later operations of the same kind pass without waiting.
  base::Notification connect_gate, disconnect_gate, forget_gate;
  // With hold_status, the next Status raises status_held and waits for status_release.
  base::Notification status_held, status_release;
  // This flag and gate_forget are read without mu, so set them only while no job is running.
  bool honour_ctx = true;
  bool gate_forget = false;
  base::Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
  connector::Status status GUARDED_BY(mu) = Combined({Entry("ipv6", kStateDisconnected)});
  base::Error connect_err GUARDED_BY(mu);
  base::Error disconnect_err GUARDED_BY(mu);
  bool hold_status GUARDED_BY(mu) = false;
};

class LogCapture {
 public:
  LogCapture() {
    // Cuts the 27-character prefix and the last character: a 49-character line keeps 49 - 28 = 21
    // characters, the length of "connect ipv6 accepted". A line shorter than 27 characters would
    // make substr throw. The callback holds `this`, so the destructor has to unset it before the
    // members go.
    SetLog([this](std::string_view line) {
      base::MutexLock lock(mu_);
      // Drop "linkd: <date> <time> ".
      lines_.emplace_back(line.substr(27, line.size() - 28));
    });
  }
  ~LogCapture() { SetLog(nullptr); }
  std::vector<std::string> Lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// A gated job outlasts the 100 ms Accept, so requests get the provisional answer by default. The 5
// s Limit is shorter than the fake's 10 s gate wait, so a connect whose gate is never opened ends
// by its limit first.
struct AsyncFixture : ::testing::Test {
  AsyncFixture() : async(inner) {
    async.Accept = 100ms;
    async.Limit = 5000ms;
  }
  Request For(const std::string& provider) {
    Request r;
    r.Provider = provider;
    return r;
  }
  // Waits until no job shows in the status.
  bool Idle() {
    // Looks at the status itself as well as its entries, since either can carry the busy state. A
    // "failed" entry counts as idle. Gives up after 500 polls 5 ms apart, about 2.5 s at the
    // least.
    auto busy = [](const Status& s) { return s.State == kStateConnecting || s.State == kStateDisconnecting; };
    for (int i = 0; i < 500; ++i) {
      const Status s = async.Status();
      if (!busy(s) && std::none_of(s.Connections.begin(), s.Connections.end(), busy)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Async is declared after inner, so it is destroyed (and its tasks joined) first.
  FakeInner inner;
  Async async;
};

// A job that can finish is waited for up to Accept; tests that expect the final answer give it
// plenty, so a loaded machine cannot turn it into a provisional one.
constexpr std::chrono::milliseconds kPlenty{10000};

TEST_F(AsyncFixture, FastConnectAnswersTheRealResultAndLeavesNoMark) {
  async.Accept = kPlenty;
  inner.connect_gate.Notify();
  // The error is paired with a connected entry on purpose: a remembered failure would turn that
  // entry into "failed", so seeing "connected" below proves no mark was kept.
  inner.Set(Combined({Entry("ipv6", kStateConnected)}), Coded("ipv6_unavailable", "no address"));
  const StatusResult r = async.Connect(kBg, For("ipv6"));
  EXPECT_EQ(ErrorCode(r.error), "ipv6_unavailable");
  EXPECT_EQ(r.status.Connections[0].State, kStateConnected);
  EXPECT_EQ(async.Status().Connections[0].State, kStateConnected);  // the caller got it: no failure mark
}

TEST_F(AsyncFixture, SlowConnectAnswersTheSnapshotUntilItEnds) {
  LogCapture log;
  const StatusResult r = async.Connect(kBg, For("ipv6"));
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.status.Connections.size(), 1u);
  EXPECT_EQ(r.status.Connections[0].State, kStateConnecting);
  EXPECT_EQ(r.status.Connections[0].Code, "");
  EXPECT_EQ(async.Status(), r.status);

  // The running job blocks a connect of another provider too, and the refusal carries an empty
  // status rather than a snapshot.
  EXPECT_EQ(async.Connect(kBg, For("tailscale")).error, ErrConnectBusy);
  EXPECT_EQ(async.Connect(kBg, For("tailscale")).status, Status{});

  // The result must be set before the gate opens, because the released job reads it straight away.
  inner.Set(Combined({Entry("ipv6", kStateDisconnected)}), base::NewError("boom"));
  inner.connect_gate.Notify();
  ASSERT_TRUE(Idle());
  // Remembered without a code: shown as start_failed.
  EXPECT_EQ(async.Status().Connections[0], Entry("ipv6", kStateFailed, "start_failed"));
  const auto lines = log.Lines();
  // Three connects were requested but only two lines appear: the refused ones are not logged.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "connect ipv6 accepted");
  EXPECT_EQ(lines[1].rfind("connect ipv6 failed in ", 0), 0u) << lines[1];
  // The log keeps the error's own empty code; "start_failed" is filled in only for the status.
  EXPECT_NE(lines[1].find(": code= reason=\"boom\""), std::string::npos) << lines[1];

  // A new connect of that provider clears its mark.
  async.Accept = kPlenty;
  inner.Set(Combined({Entry("ipv6", kStateConnected)}));
  EXPECT_FALSE(async.Connect(kBg, For("ipv6")).error);
  EXPECT_EQ(async.Status().Connections[0].State, kStateConnected);
}

// A status read that waits on the selection while a connect of a failed provider runs and
// succeeds: the failure that connect cleared is not shown over its result.
TEST_F(AsyncFixture, StatusReadAcrossAConnectShowsNoFailureItCleared) {
  // With no acceptance window the caller gets the provisional answer, so the failure has to be
  // remembered instead of being handed over.
  async.Accept = 0ms;
  inner.Set(Combined({Entry("ipv6", kStateDisconnected)}), base::NewError("boom"));
  ASSERT_FALSE(async.Connect(kBg, For("ipv6")).error);
  inner.connect_gate.Notify();
  ASSERT_TRUE(Idle());
  ASSERT_EQ(async.Status().Connections[0].State, kStateFailed);

  {
    // Armed only now, because the next Status call of any kind uses the flag up; the Idle and
    // Status calls above would have been held instead.
    base::MutexLock lock(inner.mu);
    inner.hold_status = true;
  }
  Status seen;
  std::thread reader([this, &seen] { seen = async.Status(); });
  // Makes sure the read is already inside the selection before the connect starts; otherwise it
  // might simply run afterwards and prove nothing.
  ASSERT_TRUE(inner.status_held.WaitFor(kPlenty));
  async.Accept = kPlenty;
  inner.Set(Combined({Entry("ipv6", kStateConnected)}));
  // Finishes while the reader is still held: the gate is open from the first connect, and the hold
  // has been used up, so a snapshot taken here does not block.
  const StatusResult r = async.Connect(kBg, For("ipv6"));
  inner.status_release.Notify();
  reader.join();
  EXPECT_FALSE(r.error);
  ASSERT_EQ(seen.Connections.size(), 1u);
  EXPECT_EQ(seen.Connections[0].State, kStateConnected);
  EXPECT_EQ(seen.Connections[0].Code, "");
  EXPECT_EQ(async.Status().Connections[0].State, kStateConnected);
}

TEST_F(AsyncFixture, EmptyProviderMeansCloudflare) {
  const StatusResult r = async.Connect(kBg, Request{});
  // The fake lists only "ipv6", so the "cloudflare" entry is appended as the second one.
  ASSERT_EQ(r.status.Connections.size(), 2u);
  EXPECT_EQ(r.status.Connections[1], Entry("cloudflare", kStateConnecting));
  inner.connect_gate.Notify();
  ASSERT_TRUE(Idle());
}

TEST_F(AsyncFixture, CallerGoingAwayDoesNotStopTheJob) {
  auto [ctx, cancel] = base::WithCancel(kBg);
  // Cancelled before the call, so the job would end with "start interrupted" at once if it ran
  // under the caller's context. It still shows "connecting" until the gate opens.
  cancel.Cancel();
  const StatusResult r = async.Connect(ctx, For("ipv6"));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status.Connections[0].State, kStateConnecting);
  EXPECT_EQ(async.Status().Connections[0].State, kStateConnecting);
  inner.connect_gate.Notify();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(async.Status().Connections[0].State, kStateDisconnected);
}

TEST_F(AsyncFixture, DisconnectCancelsACoveredConnectOnly) {
  LogCapture log;
  ASSERT_FALSE(async.Connect(kBg, For("ipv6")).error);
  const StatusResult other = async.DisconnectProvider("tailscale");
  EXPECT_EQ(other.error, ErrConnectBusy);
  // Unlike a refused connect, this refusal comes with a status that shows the running job.
  EXPECT_EQ(other.status.Connections[0].State, kStateConnecting);

  // Only the disconnect gate is opened. The connect gate stays closed, so cancellation is what
  // ends the connect.
  inner.disconnect_gate.Notify();
  const StatusResult r = async.DisconnectProvider("ipv6");
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(Idle());
  // The connect ended as cancelled before the disconnect reached the selection.
  EXPECT_EQ(inner.Calls(), (std::vector<std::string>{"connect ipv6", "disconnect ipv6"}));
  EXPECT_EQ(async.Status().Connections[0].State, kStateDisconnected);
  const auto lines = log.Lines();
  // The connect accounts for two lines, accepted and canceled, and the disconnect adds only its
  // outcome. The refused disconnect of "tailscale" adds none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("connect ipv6 canceled in ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("disconnect ipv6 ok in ", 0), 0u) << lines[2];
}

TEST_F(AsyncFixture, ConnectCancelledEvenWhenTheSelectionIgnoresItsContext) {
  inner.honour_ctx = false;
  ASSERT_FALSE(async.Connect(kBg, For("ipv6")).error);
  inner.disconnect_gate.Notify();
  // Lets the connect end with an ordinary error about 50 ms after the disconnect asked for its
  // cancellation. It must still count as cancelled, or the entry would show "failed". The answer
  // is not checked, since on a slow machine it may be provisional or final.
  std::thread releaser([this] {
    std::this_thread::sleep_for(50ms);
    inner.Set(inner.Status(), base::NewError("late failure"));
    inner.connect_gate.Notify();
  });
  const StatusResult r = async.Disconnect();  // waits for the connect before disconnecting
  releaser.join();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(inner.Calls(), (std::vector<std::string>{"connect ipv6", "disconnect all"}));
  EXPECT_EQ(async.Status().Connections[0].State, kStateDisconnected);  // no failure mark
  (void)r;
}

TEST_F(AsyncFixture, OverlappingDisconnects) {
  inner.Set(Combined({Entry("ipv6", kStateConnected), Entry("tailscale", kStateConnected)}));
  const StatusResult first = async.DisconnectProvider("ipv6");
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.status.Connections[0].State, kStateDisconnecting);
  EXPECT_EQ(first.status.Connections[1].State, kStateConnected);
  // The running job covers only "ipv6", so a disconnect of everything is refused, while repeating
  // the "ipv6" one joins the job and gets its snapshot.
  const StatusResult all = async.Disconnect();
  EXPECT_EQ(all.error, ErrDisconnectBusy);
  EXPECT_EQ(async.DisconnectProvider("ipv6").status, first.status);  // covered: its snapshot
  EXPECT_EQ(async.Connect(kBg, For("ipv6")).error, ErrDisconnectBusy);
  EXPECT_EQ(async.Forget(kBg, "ipv6").error, ErrDisconnectBusy);
  inner.disconnect_gate.Notify();
  ASSERT_TRUE(Idle());

  // A separate pair, because the gate of the fixture's fake is already open. Here the running job
  // covers everything, so a second full disconnect joins it.
  FakeInner slow;
  Async a2(slow);
  a2.Accept = 50ms;
  slow.Set(Combined({Entry("ipv6", kStateConnected)}));
  const StatusResult all1 = a2.Disconnect();
  EXPECT_EQ(all1.status.Connections[0].State, kStateDisconnecting);
  const StatusResult all2 = a2.Disconnect();
  EXPECT_FALSE(all2.error);
  EXPECT_EQ(all2.status, all1.status);
  // Opened before Stop, as the fake's disconnect takes no context and would otherwise sit out its
  // 10 s wait.
  slow.disconnect_gate.Notify();
  (void)a2.Stop();
}

TEST_F(AsyncFixture, FailedDisconnectMarksEveryCoveredProvider) {
  inner.Set(Combined({Entry("ipv6", kStateConnected), Entry("tailscale", kStateConnected),
                      Entry("netbird", kStateDisconnected)}),
            {}, Coded("stop_failed", "could not stop"));
  inner.disconnect_gate.Notify();
  async.Accept = kPlenty;
  const StatusResult r = async.Disconnect();
  EXPECT_EQ(ErrorCode(r.error), "stop_failed");
  // The caller got the result directly: the marks of the covered providers are cleared.
  EXPECT_EQ(async.Status().Connections[0].State, kStateConnected);

  // Answered before the job ends, the failure is remembered for every covered provider.
  FakeInner held;
  held.Set(inner.Status(), {}, Coded("stop_failed", "could not stop"));
  Async later(held);
  later.Accept = 50ms;
  const StatusResult provisional = later.Disconnect();
  EXPECT_FALSE(provisional.error);
  EXPECT_EQ(provisional.status.Connections[0].State, kStateDisconnecting);
  held.disconnect_gate.Notify();
  Status s;
  // Polls the first entry alone: one job covers both connected providers, so their marks appear
  // together.
  for (int i = 0; i < 500; ++i) {
    s = later.Status();
    if (s.Connections[0].State != kStateDisconnecting) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(s.Connections[0], Entry("ipv6", kStateFailed, "stop_failed"));
  EXPECT_EQ(s.Connections[1], Entry("tailscale", kStateFailed, "stop_failed"));
  // "netbird" was already disconnected when the job began, so the job did not cover it and leaves
  // no failure on it.
  EXPECT_EQ(s.Connections[2].State, kStateDisconnected);
}

TEST_F(AsyncFixture, ReachingTheLimitIsNotACancellation) {
  async.Limit = 50ms;
  async.Accept = 10ms;
  // The gate is never opened, so the connect ends when its 50 ms limit expires. That is remembered
  // as a failure, whereas a connect ended by a disconnect or Stop leaves no mark.
  const StatusResult r = async.Connect(kBg, For("ipv6"));
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(async.Status().Connections[0], Entry("ipv6", kStateFailed, "start_failed"));
}

TEST_F(AsyncFixture, StopCancelsTheRunningConnectBeforeStoppingTheSelection) {
  LogCapture log;
  ASSERT_FALSE(async.Connect(kBg, For("ipv6")).error);
  EXPECT_FALSE(async.Stop());
  // Checked without polling: Stop returns only after the connect has ended and the selection has
  // been stopped, in that order.
  EXPECT_EQ(inner.Calls(), (std::vector<std::string>{"connect ipv6", "stop"}));
  EXPECT_EQ(async.Status().Connections[0].State, kStateDisconnected);
  EXPECT_FALSE(async.Stop());  // repeatable
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("connect ipv6 canceled in ", 0), 0u);
}

// Overrides none of the optional operations, so Async meets the Controller defaults for scoped
// disconnect, forget and restore.
class PlainInner : public Controller {
 public:
  StatusResult Connect(const base::Context&, const Request&) override { return {}; }
  StatusResult Disconnect() override { return {}; }
  connector::Status Status() override { return {}; }
  base::Error Stop() override { return {}; }
};

TEST(Async, MissingCapabilitiesOfTheSelection) {
  PlainInner inner;
  Async a(inner);
  EXPECT_EQ(a.DisconnectProvider("ipv6").error.message(), "scoped disconnect unavailable");
  EXPECT_EQ(a.Forget(kBg, "ipv6").error.message(), "forgetting services unavailable");
  EXPECT_FALSE(a.Restore(kBg));
}

TEST(Async, WithStateAndDisconnecting) {
  const Status combined = Combined({Entry("cloudflare", kStateConnected), Entry("ipv6", kStateDisconnected),
                                    Entry("netbird", kStateNeedsLogin, "x")});
  EXPECT_EQ(withState(combined, "ipv6", kStateFailed, "c").Connections[1], Entry("ipv6", kStateFailed, "c"));
  const Status appended = withState(combined, "tailscale", kStateConnecting, "");
  ASSERT_EQ(appended.Connections.size(), 4u);
  EXPECT_EQ(appended.Connections[3], Entry("tailscale", kStateConnecting));
  EXPECT_EQ(combined.Connections.size(), 3u);  // the original is untouched
  // A status without entries that is itself the provider is changed in place, and nothing is
  // appended.
  EXPECT_EQ(withState(Entry("ipv6", kStateConnected), "ipv6", kStateFailed, "c"), Entry("ipv6", kStateFailed, "c"));

  const Status all = disconnecting(combined, "");
  EXPECT_EQ(all.State, kStateDisconnected);  // already disconnected itself: left alone
  Status active = combined;
  active.State = kStateConnected;
  EXPECT_EQ(disconnecting(active, "").State, kStateDisconnecting);
  EXPECT_EQ(all.Connections[0].State, kStateDisconnecting);
  EXPECT_EQ(all.Connections[1].State, kStateDisconnected);
  // The entry's former code "x" is gone: marking an entry replaces its code as well as its state.
  EXPECT_EQ(all.Connections[2], Entry("netbird", kStateDisconnecting));
  // "ipv6" is missing because it was already disconnected and so was never marked.
  EXPECT_EQ(stopping(all), (std::vector<std::string>{"cloudflare", "netbird"}));
}

// Forget is a job like a disconnect: only for a provider that shows "disconnected", shown as
// "disconnecting"/"forgetting" while it runs, busy for every other job, and what it did stays
// in the provider's status until its next connect.
TEST_F(AsyncFixture, ForgetIsAJobOfADisconnectedProviderWhoseOutcomeStays) {
  inner.Set(Combined({Entry("ipv6", kStateConnected), Entry("tailscale", kStateDisconnected),
                      Entry("netbird", kStateFailed, "setup_key_rejected")}));
  // A failed provider is refused just like a connected one; the calls checked below show that
  // neither request reached the selection.
  for (const char* busy : {"ipv6", "netbird"}) {
    EXPECT_TRUE(base::Is(async.Forget(kBg, busy).error, ErrConnectionEnabled)) << busy;
  }
  EXPECT_TRUE(inner.Calls().empty());

  inner.gate_forget = true;
  const StatusResult accepted = async.Forget(kBg, "tailscale");
  ASSERT_FALSE(accepted.error);
  EXPECT_EQ(accepted.status.Connections[1].State, kStateDisconnecting);
  EXPECT_EQ(accepted.status.Connections[1].Phase, kPhaseForgetting);
  EXPECT_EQ(async.Status().Connections[1].Phase, kPhaseForgetting);
  EXPECT_EQ(async.Connect(kBg, For("tailscale")).error, ErrDisconnectBusy);
  EXPECT_EQ(async.DisconnectProvider("tailscale").error, ErrDisconnectBusy);
  EXPECT_EQ(async.Disconnect().error, ErrDisconnectBusy);
  EXPECT_EQ(async.Forget(kBg, "tailscale").error, ErrDisconnectBusy);
  inner.forget_gate.Notify();
  ASSERT_TRUE(Idle());

  const Status after = async.Status();
  // The fake put Forgot on the whole status; here it has to appear on the entry of the provider
  // that was forgotten.
  ASSERT_TRUE(after.Connections[1].Forgot.has_value());
  EXPECT_EQ(after.Connections[1].Forgot->Removed, std::vector<std::string>{"settings of tailscale"});
  EXPECT_EQ(after.Connections[1].State, kStateDisconnected);
  EXPECT_FALSE(after.Connections[0].Forgot.has_value());
  EXPECT_EQ(inner.Calls(), (std::vector<std::string>{"forget tailscale"}));

  // A fast forget answers its outcome at once; a connect of the provider clears it.
  inner.gate_forget = false;
  const StatusResult fast = async.Forget(kBg, "tailscale");
  ASSERT_FALSE(fast.error);
  ASSERT_TRUE(fast.status.Connections[1].Forgot.has_value());
  inner.connect_gate.Notify();
  ASSERT_FALSE(async.Connect(kBg, For("tailscale")).error);
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(async.Status().Connections[1].Forgot.has_value());
}

// Stop cancels a forget that waits for its provider: the job ends at once.
TEST_F(AsyncFixture, StopCancelsARunningForget) {
  inner.Set(Combined({Entry("tailscale", kStateDisconnected)}));
  inner.gate_forget = true;
  ASSERT_FALSE(async.Forget(kBg, "tailscale").error);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(async.Stop());
  // The gate stays closed, so without cancellation the forget would last the fake's full 10 s. The
  // 5 s bound tells the two apart and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace connector
