// The NetBird runtime over a scripted session and an injected clock: validation, the status
// mapping, the attempt's life, reuse, disabling and the probe.
#include "provider/netbird.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "connector/errors.h"
#include "connector/private_file.h"
#include "provider/errors.h"
#include "provider/selection.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
// Runs the real NetBird runtime against a fake client whose behaviour sits in one Script. The
// runtime opens sessions through ScriptedDriver, and each ScriptedSession answers from the Script
// and records in it what it was asked to do. The sessions share the Script by reference, so a test
// can start an attempt under one daemon reading, swap the reading, and see how the next Status
// maps it. Time for the runtime's limits comes from a clock the test advances, and settings go to
// a temporary directory that tests read back or fill beforehand.
const base::Context kBg = base::Context::Background();

// Time stands still until a test calls Advance, so a limit can be tested to the exact second
// without waiting.
class SteppingClock : public base::Clock {
 public:
  base::Time Now() const override { return now; }
  void Advance(std::chrono::nanoseconds d) { now = now.Add(d); }
  base::Time now = base::Time::FromUnix(1800000000);
};

// One Script serves the driver and all the sessions it opens. Tests set the reading, the errors,
// the failing hosts and the hook; the fakes fill in the counters and lists. Nothing is cleared
// when a new session opens, so entries pile up over a test and the latest login is read with
// logins.back().
struct Script {
  // Holds either a snapshot or an error: assigning an error such as ErrUnavailable makes the
  // following Inspect calls fail.
  base::Result<NetBirdSnapshot> inspect = NetBirdSnapshot{};
  // Left at their defaults, both mean success; a set error stays in force until the test resets it
  // to base::OK().
  base::Error open_error, login_error;
  int opens = 0, stops = 0;
  bool background = false;               // sessions whose daemon runs on its own: a watcher reads them
  std::vector<std::string> logins;       // "url|key"
  std::vector<std::string> origins;      // from ConfigureLogin
  std::vector<std::string> checked;      // "host:port"
  std::set<std::string> failing_checks;  // hosts
  // Called inside CheckHTTP, so a test can act on the runtime while a probe is still in progress.
  std::function<void()> during_check;
};

// Keeps no state of its own beyond the reference, so the Script must outlive every session. Login
// and CheckHTTP record the call before they return, which means failed calls are recorded too.
// Deregister and Output are not overridden and keep the base class's defaults.
class ScriptedSession : public NetBirdSession {
 public:
  explicit ScriptedSession(Script& s) : s_(s) {}
  base::Result<NetBirdSnapshot> Inspect(const base::Context&) override { return s_.inspect; }
  base::Error Login(const base::Context&, const std::string& url, const std::string& key) override {
    s_.logins.push_back(url + "|" + key);
    return s_.login_error;
  }
  base::Error Stop() override {
    ++s_.stops;
    return base::OK();
  }
  // The base class answers false here and for HasCheckHTTP; both must be true for this session to
  // offer origins and DSM checks.
  bool HasConfigureLogin() const override { return true; }
  void ConfigureLogin(const std::vector<std::string>& origins) override { s_.origins = origins; }
  bool HasCheckHTTP() const override { return true; }
  base::Error CheckHTTP(const base::Context&, const std::string& host, int port) override {
    if (s_.during_check) s_.during_check();
    s_.checked.push_back(host + ":" + std::to_string(port));
    // Failure is chosen by host alone, whatever the port, so the address and the name can be made
    // to fail separately.
    return s_.failing_checks.count(host) ? netbirdError("local_check_failed") : base::OK();
  }
  bool Background() const override { return s_.background; }

 private:
  Script& s_;
};

// Hands out a new session object for each successful Open, all over the same Script. With
// open_error set, it returns before any session exists or is counted.
class ScriptedDriver : public NetBirdDriver {
 public:
  explicit ScriptedDriver(Script& s) : s_(s) {}
  base::Result<std::shared_ptr<NetBirdSession>> Open(const base::Context&) override {
    if (s_.open_error) return s_.open_error;
    ++s_.opens;
    return std::shared_ptr<NetBirdSession>(std::make_shared<ScriptedSession>(s_));
  }

 private:
  Script& s_;
};

// A reading with only the status text: both connected flags stay false, and there is no address,
// login URL or code.
NetBirdSnapshot Daemon(const std::string& status) {
  NetBirdSnapshot s;
  s.DaemonStatus = status;
  return s;
}

// A complete reading that maps to "connected" under the default server. Tests spoil one part of it
// at a time, such as the address or the signal flag, to see what that part alone changes.
NetBirdSnapshot Ready(const std::string& ip = "100.90.12.5/16") {
  NetBirdSnapshot s = Daemon("Connected");
  s.ManagementConnected = s.SignalConnected = true;
  s.IP = ip;
  s.FQDN = "nas.netbird.cloud";
  s.PeersOnline = 3;
  return s;
}

// Member order matters: the runtime holds pointers to the driver and the clock, and the driver
// refers to the script. Declared last, rt is destroyed first, while everything it uses still
// exists.
class NetBirdTest : public ::testing::Test {
 protected:
  NetBirdTest() {
    rt.StopPause = 1ms;
    rt.HTTPPort = [](const base::Context&) -> base::Result<int> { return 5000; };
  }
  connector::StatusResult Start(Settings s = Settings()) { return rt.Start(kBg, s); }
  // Tests also rely on this giving an empty string when the settings file does not exist, as after
  // Forget.
  std::string File() { return testing_support::ReadFile(dir.path() + "/netbird/settings.json"); }

  testing_support::TempDir dir;
  Script script;
  ScriptedDriver driver{script};
  SteppingClock clock;
  NetBird rt{dir.path() + "/netbird", &driver, &clock};
};

// An empty expected message means the settings are accepted. Confirmation is demanded only for the
// combination of a setup key and a server other than the default; either one alone passes, and the
// default server is recognised with or without its port and trailing slash. A login origin is held
// to a stricter form than the management URL: its trailing slash is refused.
TEST(NetBirdValidate, Rules) {
  auto with = [](std::function<void(Settings&)> change) {
    Settings s;
    change(s);
    return s;
  };
  struct Case {
    Settings settings;
    const char* error;
  } cases[] = {
      {with([](Settings&) {}), ""},
      {with([](Settings& s) { s.Token = "KEY"; }), ""},
      {with([](Settings& s) { s.Token = "KEY"; s.ManagementURL = "https://api.netbird.io"; }), ""},
      {with([](Settings& s) { s.Token = "KEY"; s.ManagementURL = "https://api.netbird.io:443/"; }), ""},
      {with([](Settings& s) { s.Token = "KEY"; s.ManagementURL = "https://nb.example.com"; }), "NetBird: management_confirmation_required"},
      {with([](Settings& s) { s.Token = "KEY"; s.ManagementURL = "https://nb.example.com"; s.ConfirmManagementPolicy = true; }), ""},
      {with([](Settings& s) { s.ManagementURL = "https://nb.example.com"; }), ""},
      {with([](Settings& s) { s.Token = "KEY\n"; }), "provider unavailable"},
      {with([](Settings& s) { s.Token = std::string(4097, 'k'); }), "provider unavailable"},
      {with([](Settings& s) { s.Hostname = "nas"; }), "provider unavailable"},
      {with([](Settings& s) { s.ServiceIDs = std::vector<std::string>{}; }), "provider unavailable"},
      {with([](Settings& s) { s.ManagementURL = "http://nb.example.com"; }), "provider unavailable"},
      {with([](Settings& s) { s.ManagementURL = "https://nb.example.com/path"; }), "provider unavailable"},
      {with([](Settings& s) { s.ManagementURL = "https://nb.example.com?x"; }), "provider unavailable"},
      {with([](Settings& s) { s.ManagementURL = "https://u@nb.example.com"; }), "provider unavailable"},
      {with([](Settings& s) { s.LoginOrigins = {"https://id.example.com"}; }), ""},
      {with([](Settings& s) { s.LoginOrigins = {"https://id.example.com/"}; }), "provider unavailable"},
      {with([](Settings& s) { s.LoginOrigins.assign(9, "https://id.example.com"); }), "provider unavailable"},
      {with([](Settings& s) { s.Mappings = {{5000, "http", 5000}}; }), "NetBird ports are controlled by management policy"},
  };
  // The cases carry no names, so the encoded settings identify the one that failed.
  for (const Case& c : cases) EXPECT_EQ(ValidateNetBird(c.settings).message(), c.error) << json::Encode(c.settings);
  // An empty URL becomes the default with its port written out. Below, the trailing slash is
  // dropped while the explicit port 33073 is kept.
  EXPECT_EQ(*netbirdManagementURL(""), "https://api.netbird.io:443");
  EXPECT_EQ(*netbirdManagementURL("https://nb.example.com:33073/"), "https://nb.example.com:33073");
}

TEST_F(NetBirdTest, StatusMapping) {
  NetBirdSnapshot url = Daemon("NeedsLogin");
  url.LoginURL = "https://login.netbird.io/activate?user_code=PGMX-CJCT";
  url.UserCode = "PGMX-CJCT";
  NetBirdSnapshot coded = Daemon("NeedsLogin");
  coded.Code = "login_url_rejected";
  NetBirdSnapshot degraded = Ready();
  degraded.SignalConnected = false;
  struct Case {
    const char* name;
    NetBirdSnapshot snapshot;
    const char* state;
    const char* phase;
    const char* code;
  } cases[] = {
      {"idle", Daemon("Idle"), "connecting", "connecting", ""},
      {"needs login, no URL", Daemon("NeedsLogin"), "connecting", "obtaining-login-url", ""},
      {"session expired", Daemon("SessionExpired"), "connecting", "obtaining-login-url", ""},
      {"needs login", url, "needs-login", "awaiting-login", ""},
      {"a code", coded, "failed", "failed", "login_url_rejected"},
      {"login failed", Daemon("LoginFailed"), "failed", "failed", "login_denied"},
      {"unknown", Daemon("Sleeping"), "failed", "failed", "provider_status_invalid"},
      {"outside 100.64/10", Ready("10.1.2.3/16"), "failed", "failed", "provider_status_invalid"},
      {"no prefix", Ready("100.90.12.5"), "failed", "failed", "provider_status_invalid"},
      {"degraded", degraded, "connecting", "degraded", ""},
      {"ready", Ready(), "connected", "ready", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins a new attempt from a harmless reading, so neither the previous case's
    // snapshot nor its failed state carries over. The reading under test is put in only after
    // Start has succeeded.
    script.inspect = Daemon("Idle");
    ASSERT_FALSE(Start().error);
    script.inspect = c.snapshot;
    const connector::Status s = rt.Status();
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_EQ(s.Code, c.code);
    // Expected in every state, failures included.
    EXPECT_EQ(s.KnownLimitation, "netbird_management_policy");
    if (std::string(c.state) == "needs-login") {
      EXPECT_EQ(s.LoginURL, url.LoginURL);
      EXPECT_EQ(s.UserCode, "PGMX-CJCT");
    }
  }
  // Ready: the address, its endpoint through DSM's port, the name only once proven.
  const connector::Status ready = rt.Status();
  EXPECT_EQ(ready.NetBirdIP, "100.90.12.5");
  EXPECT_EQ(ready.NetBirdFQDN, "nas.netbird.cloud");
  EXPECT_EQ(ready.PeersOnline, 3);
  EXPECT_EQ(ready.Endpoints, (std::vector<connector::Endpoint>{{"http://100.90.12.5:5000/", false, 5000}}));
  // A self-hosted server may hand out any usable address.
  Settings own;
  own.ManagementURL = "https://nb.example.com";
  script.inspect = Ready("10.1.2.3/16");
  ASSERT_FALSE(Start(own).error);
  // The next expectation depends on this attempt having been ready: the same degraded reading gave
  // "connecting" in the table above, where the attempt had not yet connected.
  EXPECT_EQ(rt.Status().State, "connected");
  // Once ready, a lost signal connection is unknown rather than connecting.
  script.inspect = degraded;
  EXPECT_EQ(rt.Status().State, "unknown");
}

TEST_F(NetBirdTest, SixtySecondsFromTheFirstConnectingReading) {
  script.inspect = Daemon("NeedsLogin");
  ASSERT_FALSE(Start().error);
  clock.Advance(300s);  // waiting for the login does not count
  script.inspect = Daemon("Connecting");
  // This call does more than check: it is the first connecting reading, taken at 300 s, and the 60
  // s limit counts from it.
  EXPECT_EQ(rt.Status().State, "connecting");
  clock.Advance(60s);
  // At 360 s exactly 60 s have passed, and the limit itself is still allowed.
  EXPECT_EQ(rt.Status().State, "connecting");
  script.inspect = Ready();
  EXPECT_EQ(rt.Status().State, "connected");
  clock.Advance(1s);
  // At 361 s the count stands at 61 s. Having been connected in between did not restart it, so
  // this single reading is enough to time out.
  script.inspect = Daemon("Connecting");  // falling back later fails at once
  const connector::Status s = rt.Status();
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Phase, "timed-out");
  EXPECT_EQ(s.Code, "network_connect_timeout");
  // A timeout also stops the session. The check is for at least one stop, not an exact number.
  EXPECT_GE(script.stops, 1);
}

// Two kinds of failed reading share the code control_unreachable and differ in state: a daemon
// that merely cannot be read leaves the attempt "unknown", while one known to have exited makes it
// "failed".
TEST_F(NetBirdTest, ReadFailures) {
  script.inspect = Daemon("Idle");
  ASSERT_FALSE(Start().error);
  script.inspect = ErrUnavailable;
  const connector::Status first = rt.Status();
  EXPECT_EQ(first.State, "unknown");
  EXPECT_EQ(first.Phase, "degraded");
  EXPECT_EQ(first.Code, "control_unreachable");
  script.inspect = errDaemonExited;
  const connector::Status gone = rt.Status();
  EXPECT_EQ(gone.State, "failed");
  EXPECT_EQ(gone.Code, "control_unreachable");
}

TEST_F(NetBirdTest, StartsAndTheirFailures) {
  Settings s;
  s.Token = "KEY";
  s.ManagementURL = "https://api.netbird.io:443/";
  s.LoginOrigins = {"https://id.example.com"};
  script.inspect = Daemon("Idle");
  ASSERT_FALSE(Start(s).error);
  // The session receives the normalised URL, without the trailing slash given above, together with
  // the key.
  EXPECT_EQ(script.logins.back(), "https://api.netbird.io:443|KEY");
  EXPECT_EQ(script.origins, s.LoginOrigins);
  // The setup key is passed to the login but must not reach the settings file.
  EXPECT_EQ(File().find("KEY"), std::string::npos);
  EXPECT_NE(File().find(R"("managementUrl":"https://api.netbird.io:443")"), std::string::npos);
  EXPECT_EQ(rt.Status().AttemptID, 1u);

  script.login_error = netbirdError("setup_key_rejected");
  connector::StatusResult r = Start(s);
  // An error with a NetBird code reaches the caller and the status unchanged, so the page can name
  // the reason.
  EXPECT_EQ(base::ErrorCode(r.error), "setup_key_rejected");
  EXPECT_EQ(r.status.State, "failed");
  EXPECT_EQ(r.status.Code, "setup_key_rejected");
  script.login_error = ErrUnavailable;
  // An error outside the recognised ones is replaced by the general start failure; the "exec
  // failed" case below shows the same for Open. ErrBinaryRequired is passed on as it is.
  EXPECT_EQ(Start(s).error, ErrNetBirdStartFailed);
  // The login error is cleared first, so that opening is the only step left to fail.
  script.login_error = base::OK();
  script.open_error = connector::ErrBinaryRequired;
  r = Start(s);
  EXPECT_EQ(r.error, connector::ErrBinaryRequired);
  script.open_error = base::NewError("exec failed");
  EXPECT_EQ(Start(s).error, ErrNetBirdStartFailed);
}

TEST_F(NetBirdTest, DisableCancelsAPendingLoginAndKeepsTheIdentity) {
  script.inspect = Daemon("NeedsLogin");
  ASSERT_FALSE(Start().error);
  // The scripted session writes no files, so the test creates the client's directory itself; its
  // survival shows that the identity was kept.
  std::filesystem::create_directories(dir.path() + "/netbird/client");
  ASSERT_FALSE(rt.Disable());
  const connector::Status s = rt.Status();
  EXPECT_EQ(s.State, "disconnected");
  // Disabling during a pending login is reported as "cancelled", in both phase and code, while the
  // state is simply "disconnected".
  EXPECT_EQ(s.Phase, "cancelled");
  EXPECT_EQ(s.Code, "cancelled");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/netbird/client"));

  // A stop for a restart keeps the identity.
  ASSERT_FALSE(Start().error);
  std::filesystem::create_directories(dir.path() + "/netbird/client");
  ASSERT_FALSE(rt.StopForRestart());
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/netbird/client"));
  EXPECT_NE(File().find(R"("enabled":false)"), std::string::npos);
}

// A runtime that never read its file (offline revocation) keeps its saved server and origins.
TEST_F(NetBirdTest, DisableOnAFreshRuntimeKeepsTheSavedSettings) {
  std::filesystem::create_directories(dir.path() + "/netbird");
  ASSERT_FALSE(connector::WritePrivate(
      dir.path() + "/netbird/settings.json",
      R"({"enabled":true,"settings":{"loginOrigins":["https://id.example.com"],"managementUrl":"https://nb.example.com"}})"));
  // A second runtime over the same directory, with neither Start nor Restore called on it, so the
  // file is its only source for the saved server and origins.
  NetBird fresh(dir.path() + "/netbird", &driver, &clock);
  ASSERT_FALSE(fresh.Disable());
  // Comparing the whole file shows that only the enabled flag changed and that no setting was
  // dropped.
  EXPECT_EQ(File(),
            R"({"enabled":false,"settings":{"loginOrigins":["https://id.example.com"],"managementUrl":"https://nb.example.com"}})");
}

TEST_F(NetBirdTest, RestoreReadsStrictly) {
  std::filesystem::create_directories(dir.path() + "/netbird");
  const std::string ok = R"({"enabled":true,"settings":{"managementUrl":"https://api.netbird.io:443"}})";
  // Three files that parse at least in part but must be refused: a token among the settings, an
  // unknown member at the top level, and a valid document followed by a second one.
  for (const std::string& bad : std::vector<std::string>{R"({"enabled":true,"settings":{"token":"K"}})",
                                                         R"({"enabled":true,"settings":{},"x":1})", ok + ok}) {
    ASSERT_FALSE(connector::WritePrivate(dir.path() + "/netbird/settings.json", bad));
    // A new runtime for each file keeps one refusal from influencing the next.
    NetBird fresh(dir.path() + "/netbird", &driver, &clock);
    EXPECT_EQ(fresh.Restore(kBg), ErrUnavailable) << bad;
    EXPECT_EQ(fresh.Status().State, "failed");
  }
  ASSERT_FALSE(connector::WritePrivate(dir.path() + "/netbird/settings.json", ok));
  script.inspect = Ready();
  NetBird fresh(dir.path() + "/netbird", &driver, &clock);
  ASSERT_FALSE(fresh.Restore(kBg));
  // Nothing follows the bar because the setup key is not saved; a restore logs in with the server
  // alone and relies on the identity the client kept.
  EXPECT_EQ(script.logins.back(), "https://api.netbird.io:443|");
  EXPECT_EQ(fresh.Status().State, "connected");
}

// With a watcher, Status answers from its readings. A restore after a stop (a binary switch
// does this, then waits to see the new daemon connected) shows the new daemon, never the
// last reading of the one that was stopped.
TEST_F(NetBirdTest, ARestoredWatcherShowsTheNewDaemonNotTheStoppedOne) {
  script.background = true;
  // With the interval this long, the "connected" below cannot come from a periodic reading; the
  // start itself must have supplied one.
  rt.WatchInterval = 1h;  // no reading of the watcher's own within the test
  script.inspect = Ready();
  ASSERT_FALSE(Start().error);
  EXPECT_EQ(rt.Status().State, "connected");
  ASSERT_FALSE(rt.Stop());
  script.inspect = Daemon("Connecting");
  ASSERT_FALSE(rt.Restore(kBg));
  // Had the stopped daemon's last reading survived the restore, this would still say "connected".
  EXPECT_EQ(rt.Status().State, "connecting");
}

TEST_F(NetBirdTest, Reuse) {
  Settings s;
  script.inspect = Daemon("NeedsLogin");
  NetBirdSnapshot waiting = Daemon("NeedsLogin");
  // This flag is what lets a second connect join the attempt. The SessionExpired reading further
  // down lacks it and is not joined.
  waiting.LoginRunning = true;
  script.inspect = waiting;
  ASSERT_FALSE(Start(s).error);
  EXPECT_TRUE(rt.ReuseAttempt(s));
  Settings other = s;
  other.LoginOrigins = {"https://id.example.com"};
  // Joining needs matching settings: different login origins, or a setup key where the running
  // attempt has none, call for a new attempt.
  EXPECT_FALSE(rt.ReuseAttempt(other));
  Settings keyed = s;
  keyed.Token = "KEY";
  EXPECT_FALSE(rt.ReuseAttempt(keyed));
  // The session expired and no login runs: a connect starts a fresh one.
  script.inspect = Daemon("SessionExpired");
  EXPECT_FALSE(rt.ReuseAttempt(s));
  script.inspect = Ready();
  EXPECT_FALSE(rt.ReuseAttempt(s));  // connected: nothing to join
}

TEST_F(NetBirdTest, TheProbeProvesTheNameForOneAttempt) {
  EXPECT_EQ(rt.Probe(kBg).error(), connector::ErrNotConnected);
  script.inspect = Ready();
  ASSERT_FALSE(Start().error);
  base::Result<bool> probed = rt.Probe(kBg);
  ASSERT_TRUE(probed.ok());
  EXPECT_FALSE(*probed);
  // The address is checked first and the name second, both on DSM's port.
  EXPECT_EQ(script.checked, (std::vector<std::string>{"100.90.12.5:5000", "nas.netbird.cloud:5000"}));
  // The name's endpoint appears only now that its check has succeeded.
  EXPECT_EQ(rt.Status().Endpoints.size(), 2u);
  EXPECT_EQ(rt.Status().Endpoints[1].URL, "http://nas.netbird.cloud:5000/");
  // A new attempt hides the name again.
  ASSERT_FALSE(Start().error);
  EXPECT_EQ(rt.Status().Endpoints.size(), 1u);
  // A probe that ends after a new attempt began records nothing for it; the status never
  // waits behind the probe's requests.
  script.during_check = [this] {
    script.during_check = nullptr;
    EXPECT_EQ(rt.Status().State, "connected");
    ASSERT_FALSE(Start().error);
  };
  ASSERT_TRUE(rt.Probe(kBg).ok());
  // The probe succeeded, but for the attempt that was current when it began, so the newer attempt
  // still lists only the address.
  EXPECT_EQ(rt.Status().Endpoints.size(), 1u);
  // The address must answer; the name need not.
  script.failing_checks = {"nas.netbird.cloud"};
  EXPECT_TRUE(rt.Probe(kBg).ok());
  script.failing_checks = {"100.90.12.5"};
  EXPECT_EQ(base::ErrorCode(rt.Probe(kBg).error()), "local_check_failed");
  rt.HTTPPort = nullptr;
  EXPECT_EQ(base::ErrorCode(rt.Probe(kBg).error()), "local_check_failed");
}

// Around a start the selection stops NetBird for a restart: a failed start keeps the device's
// identity instead of enrolling a new peer next time.
TEST_F(NetBirdTest, AFailedStartKeepsTheIdentity) {
  // The selection gets the parent directory, and the runtime keeps its files in the netbird
  // directory below it.
  Selection sel(dir.path(), {&rt});
  std::filesystem::create_directories(dir.path() + "/netbird/client");
  script.login_error = netbirdError("setup_key_rejected");
  connector::Request r;
  r.Provider = kNetBird;
  r.Token = "KEY";
  EXPECT_EQ(base::ErrorCode(sel.Connect(kBg, r).error), "setup_key_rejected");
  // The rejected key has ended the attempt, yet the identity directory must still be there for the
  // next connect.
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/netbird/client"));
  // The administrator's disconnect keeps it too; Forget drops it, and a session that cannot
  // remove the peer from its server leaves it listed there.
  script.login_error = base::OK();
  script.inspect = Ready();
  ASSERT_FALSE(sel.Connect(kBg, r).error);
  ASSERT_FALSE(sel.Disconnect().error);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/netbird/client"));
  // Puts a file in the client's directory, so that Forget has to remove contents and not just an
  // empty directory.
  ASSERT_FALSE(connector::WritePrivate(dir.path() + "/netbird/client/default.json", "{}"));
  const connector::StatusResult forgotten = sel.Forget(kBg);
  ASSERT_FALSE(forgotten.error);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/netbird/client"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/netbird/settings.json"));
  ASSERT_TRUE(forgotten.status.Forgot.has_value());
  // The scripted session inherits the default Deregister, which returns ErrUnavailable; its
  // message becomes the reason in parentheses. The local removal checked above goes ahead all the
  // same.
  EXPECT_EQ(forgotten.status.Forgot->ListedElsewhere,
            std::vector<std::string>{"the NetBird network managed at https://api.netbird.io:443 (provider unavailable)"});
  EXPECT_FALSE(forgotten.status.Saved);
  EXPECT_EQ(File(), "");
}

}  // namespace
}  // namespace provider
