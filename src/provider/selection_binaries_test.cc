/*
 * Drives a binary switch through the multi-provider selection against a fake NetBird runtime and
 * checks what it leaves behind: the error, the programs in use, the runtime's state, the file on
 * disk and the shown status. The fixture's new_programs flag links the parts: the commit and
 * rollback from Prepare flip it, and the fake reads it in Restore to pick the scripted result. A
 * test that needs a live provider calls Running first, then scripts faults and calls
 * UpdateBinaries. The last test calls waitBinaryReady directly, without a selection.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/notification.h"

#include "connector/private_file.h"
#include "provider/errors.h"
#include "provider/fakes_test.h"
#include "provider/multi_selection.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using testing_fakes::FakeRuntime;
const base::Context kBg = base::Context::Background();

// A provider whose behaviour depends on which programs are in use: the switch's commit and
// rollback flip `*new_programs`.
class SwitchRuntime : public FakeRuntime {
 public:
  SwitchRuntime(std::string id, const bool* new_programs) : FakeRuntime(std::move(id)), new_programs_(new_programs) {}
  // The state changes only on success, so after a failed restore it stays as Stop left it. The
  // hook runs first, which lets a test hold the switch at this point.
  base::Error Restore(const base::Context&) override {
    if (before_restore) before_restore();
    calls.push_back(*new_programs_ ? "restore new" : "restore old");
    const base::Error err = *new_programs_ ? restore_new : restore_old;
    if (!err) state = *new_programs_ ? state_new : state_old;
    return err;
  }
  // Each call takes one entry from stop_errors, where OK means a successful stop; with an empty
  // queue stops succeed. A failed stop leaves the state alone, so a connected provider still
  // counts as running.
  base::Error Stop() override {
    calls.push_back("stop");
    base::Error err;
    if (!stop_errors.empty()) {
      err = stop_errors.front();
      stop_errors.pop_front();
    }
    if (!err) state = connector::kStateDisconnected;
    return err;
  }
  std::string state_new = connector::kStateConnected, state_old = connector::kStateConnected;
  base::Error restore_new, restore_old;
  std::deque<base::Error> stop_errors;
  std::function<void()> before_restore;

 private:
  const bool* new_programs_;
};

class BinarySwitchTest : public ::testing::Test {
 public:
  // Member order matters: netbird keeps a pointer to new_programs and multi is given one to
  // netbird. The short limits make a provider that stays connecting give up after 300 ms instead
  // of the default 30 seconds.
  BinarySwitchTest() : netbird(kNetBird, &new_programs), multi(dir.path(), {&netbird}) {
    multi.binaryLimits = BinaryLimits{300ms, 300ms, 5ms};
  }

  // Connects NetBird with the old programs in use.
  void Running() {
    ASSERT_FALSE(multi.Connect(kBg, [] {
                        connector::Request r;
                        r.Provider = kNetBird;
                        return r;
                      }())
                     .error);
    netbird.calls.clear();
  }
  // A failing commit is still counted but leaves new_programs as it was. The functions read
  // commit_error when they run, not when Prepare is called.
  PrepareRefresh Prepare() {
    return [this]() -> base::Result<BinaryRefresh> {
      return BinaryRefresh{[this] {
                             ++commits;
                             if (commit_error) return commit_error;
                             new_programs = true;
                             return base::OK();
                           },
                           [this] {
                             ++rollbacks;
                             new_programs = false;
                             return base::OK();
                           }};
    };
  }
  bool FileEnabled() {
    return testing_support::ReadFile(dir.path() + "/connections/netbird/provider.json").find(R"("enabled":true)") !=
           std::string::npos;
  }

  testing_support::TempDir dir;
  bool new_programs = false;
  SwitchRuntime netbird;
  MultiSelection multi;
  int commits = 0, rollbacks = 0;
  base::Error commit_error;
};

// All cases share one fixture, so each round first resets the last one's script. The file starts a
// switch by being written as not enabled; it is enabled again only once a version is ready or the
// update's context has ended after a rollback.
TEST_F(BinarySwitchTest, EveryOutcome) {
  struct Case {
    const char* name;
    std::function<void(BinarySwitchTest&)> arrange;
    // At 100 ms, below the 300 ms Ready limit, the update's context ends first: the switch rolls
    // back and enables the file again but restarts nothing, so the provider is off and shown as
    // failed until the next start.
    std::chrono::milliseconds context;  // the update's own limit
    const char* error;                  // "" for success
    bool programs_new;
    bool running;
    bool file_enabled;
    bool shows_failed;
  } cases[] = {
      {"success", [](BinarySwitchTest&) {}, 10s, "", true, true, true, false},
      {"new programs stay connecting", [](BinarySwitchTest& t) { t.netbird.state_new = connector::kStateConnecting; },
       10s, "binary activation failed; previous version restored", false, true, true, false},
      {"new programs fail to restore", [](BinarySwitchTest& t) { t.netbird.restore_new = base::NewError("crash"); }, 10s,
       "binary activation failed; previous version restored", false, true, true, false},
      {"update context ends", [](BinarySwitchTest& t) { t.netbird.state_new = connector::kStateConnecting; }, 100ms,
       "context deadline exceeded", false, false, true, true},
      {"old programs fail too",
       [](BinarySwitchTest& t) {
         t.netbird.state_new = connector::kStateFailed;
         t.netbird.restore_old = base::NewError("gone");
       },
       10s, "previous connector version could not restart", false, false, false, true},
      {"old programs not ready",
       [](BinarySwitchTest& t) {
         t.netbird.state_new = connector::kStateFailed;
         t.netbird.state_old = connector::kStateFailed;
       },
       10s, "previous connector version is not ready", false, false, false, true},
      {"would not stop before", [](BinarySwitchTest& t) { t.netbird.stop_errors = {base::NewError("stuck")}; }, 10s,
       "connector cleanup required before binary update", false, true, false, true},
      {"would not stop on the way back",
       [](BinarySwitchTest& t) {
         t.netbird.state_new = connector::kStateFailed;
         // The stop before the commit works and the one on the way back fails, so the rollback is
         // not reached and the new programs stay in use.
         t.netbird.stop_errors = {base::OK(), base::NewError("stuck")};
       },
       10s, "connector cleanup required after binary update", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_programs = false;
    netbird.state_new = netbird.state_old = connector::kStateConnected;
    netbird.restore_new = netbird.restore_old = base::OK();
    netbird.stop_errors.clear();
    // Connects before arrange, so the scripted faults meet the switch and not the connect.
    Running();
    c.arrange(*this);
    auto [ctx, cancel] = base::WithTimeout(kBg, c.context);
    const base::Error err = multi.UpdateBinaries(ctx, kNetBird, Prepare());
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(new_programs, c.programs_new);
    EXPECT_EQ(netbird.state == connector::kStateConnected, c.running) << netbird.state;
    EXPECT_EQ(FileEnabled(), c.file_enabled);
    const bool failed = multi.StatusFor(kNetBird).State == connector::kStateFailed;
    EXPECT_EQ(failed, c.shows_failed) << multi.StatusFor(kNetBird).State;
  }
}

TEST_F(BinarySwitchTest, APendingLoginStaysAcceptable) {
  Running();
  // The switch samples the state before it stops the provider, and that sample decides whether
  // needs-login counts as ready afterwards.
  netbird.state = connector::kStateNeedsLogin;
  netbird.state_new = connector::kStateNeedsLogin;
  EXPECT_FALSE(multi.UpdateBinaries(kBg, kNetBird, Prepare()));
  EXPECT_TRUE(new_programs);
  // Without a pending login before, needs-login after is not ready.
  netbird.state = connector::kStateConnected;
  new_programs = false;
  EXPECT_EQ(multi.UpdateBinaries(kBg, kNetBird, Prepare()).message(),
            "binary activation failed; previous version restored");
}

// Without Running the selection is not enabled, so the switch just commits, with no stop or
// restore. When the commit fails, the rollback still runs and the commit's own error comes back.
TEST_F(BinarySwitchTest, AProviderNotRunningOnlyCommits) {
  EXPECT_FALSE(multi.UpdateBinaries(kBg, kNetBird, Prepare()));
  EXPECT_EQ(commits, 1);
  EXPECT_TRUE(netbird.calls.empty());
  commit_error = base::NewError("selection not written");
  EXPECT_EQ(multi.UpdateBinaries(kBg, kNetBird, Prepare()), commit_error);
  EXPECT_EQ(rollbacks, 1);
}

TEST_F(BinarySwitchTest, RefusalsBeforeAnythingStops) {
  Running();
  EXPECT_EQ(multi.UpdateBinaries(kBg, kIPv6, Prepare()), ErrUnavailable);
  EXPECT_EQ(multi.UpdateBinaries(kBg, "other", Prepare()), ErrUnavailable);
  EXPECT_EQ(multi.UpdateBinaries(kBg, kNetBird, nullptr), ErrUnavailable);
  // This prepare succeeds but gives neither function, which is refused before the provider is
  // stopped.
  EXPECT_EQ(multi.UpdateBinaries(kBg, kNetBird, [] { return base::Result<BinaryRefresh>(BinaryRefresh{}); }),
            ErrUnavailable);
  EXPECT_TRUE(netbird.calls.empty());
  EXPECT_EQ(commits, 0);
}

TEST_F(BinarySwitchTest, StatusAnswersDuringASwitch) {
  Running();
  base::Notification restoring, release;
  // Holds the update thread inside Restore, after the stop and the commit. Holding it past the 300
  // ms limit would not fail the switch, because waitBinaryReady looks at the state before it waits
  // on the context.
  netbird.before_restore = [&] {
    restoring.Notify();
    (void)release.WaitFor(10s);
  };
  std::thread update([&] { EXPECT_FALSE(multi.UpdateBinaries(kBg, kNetBird, Prepare())); });
  ASSERT_TRUE(restoring.WaitFor(10s));
  // The switch holds the multi-provider lock; the combined status does not wait for it.
  const connector::Status during = multi.Status();
  ASSERT_EQ(during.Connections.size(), 4u);
  EXPECT_EQ(during.Connections[3].Provider, kNetBird);
  // The switch has already set the selection's failed mark here, yet the status must read
  // connecting.
  EXPECT_EQ(during.Connections[3].State, connector::kStateConnecting);
  EXPECT_EQ(during.State, connector::kStateConnecting);
  release.Notify();
  update.join();
  EXPECT_EQ(multi.Status().Connections[3].State, connector::kStateConnected);
}

TEST(WaitBinaryReady, States) {
  bool unused = false;
  SwitchRuntime rt(kNetBird, &unused);
  struct Case {
    const char* state;
    bool login_pending;
    base::Error want;
  } cases[] = {
      {connector::kStateConnected, false, base::OK()},
      {connector::kStateNeedsLogin, true, base::OK()},
      {connector::kStateNeedsLogin, false, ErrUnavailable},
      {connector::kStateFailed, false, ErrUnavailable},
      {connector::kStateConnecting, false, base::ErrDeadlineExceeded},
      {connector::kStateUnknown, false, base::ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    rt.state = c.state;
    // Unknown and connecting use up the 30 ms and return the context's error; the other states are
    // settled at the first look.
    auto [ctx, cancel] = base::WithTimeout(kBg, 30ms);
    EXPECT_EQ(waitBinaryReady(ctx, rt, c.login_pending, 5ms), c.want) << c.state;
  }
}

}  // namespace
}  // namespace provider
