// The Tailscale runtime over a scripted session and an injected clock: every branch of its
// status, the failed-attempt gate, the serve stage, port changes, restore and the probe's
// choice of ports.
#include "provider/tailscale.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "connector/errors.h"
#include "connector/private_file.h"
#include "provider/errors.h"
#include "provider/selection.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using connector::PortMapping;
// Runs the Tailscale runtime against a fake driver, with no program or network behind it. One
// Script is shared by the driver and the sessions it opens: a test changes script.inspect or an
// error in it, and the next call to the runtime sees the change. Most tests call Start and then
// Status, since it is Status that reads the session, applies the time limits and moves the attempt
// on. The settings file in the temporary directory links one runtime to another: a second
// Tailscale over the same directory plays a restart.
const base::Context kBg = base::Context::Background();

// Time limits are checked from both sides by stepping, for example 29 s and then 1 s more for a
// limit of 30 s.
class SteppingClock : public base::Clock {
 public:
  base::Time Now() const override { return now; }
  void Advance(std::chrono::nanoseconds d) { now = now.Add(d); }
  base::Time now = base::Time::FromUnix(1800000000);
};

// What every session of the fake driver does; owned by the test.
struct Script {
  base::Result<TailscaleSnapshot> inspect = TailscaleSnapshot{};
  base::Error open_error, login_error, configure_error, stop_error, check_error;
  int opens = 0, stops = 0;
  bool background = false;  // sessions whose daemon runs on its own: a watcher reads them
  std::vector<std::string> logins;                                   // "key|server|origin"
  // The mappings with the funnel flag, in call order. A call that then fails with configure_error
  // is recorded too.
  std::vector<std::pair<std::vector<PortMapping>, bool>> configures;  // what Configure was given
};

class ScriptedSession : public TailscaleSession {
 public:
  explicit ScriptedSession(Script& s) : s_(s) {}
  base::Error Configure(const base::Context&, const std::vector<PortMapping>& m, bool funnel) override {
    s_.configures.emplace_back(m, funnel);
    return s_.configure_error;
  }
  base::Result<TailscaleSnapshot> Inspect(const base::Context&) override { return s_.inspect; }
  base::Error Login(const base::Context&, const std::string&) override { return ErrUnavailable; }
  bool HasLoginWithServer() const override { return true; }
  base::Error LoginWithServer(const base::Context&, const std::string& key, const std::string& server,
                              const std::string& origin) override {
    s_.logins.push_back(key + "|" + server + "|" + origin);
    return s_.login_error;
  }
  base::Error Stop() override {
    ++s_.stops;
    return s_.stop_error;
  }
  std::string SOCKS() const override { return "127.0.0.1:1"; }
  bool Background() const override { return s_.background; }

 private:
  Script& s_;
};

class ScriptedDriver : public TailscaleDriver {
 public:
  explicit ScriptedDriver(Script& s) : s_(s) {}
  base::Result<std::unique_ptr<TailscaleSession>> Open(const base::Context&) override {
    // Checked before the count goes up, so opens holds only the successful ones.
    if (s_.open_error) return s_.open_error;
    ++s_.opens;
    return std::unique_ptr<TailscaleSession>(std::make_unique<ScriptedSession>(s_));
  }
  bool HasCheckBinaries() const override { return true; }
  base::Error CheckBinaries(const base::Context&) override { return s_.check_error; }

 private:
  Script& s_;
};

// Reports 5000 and 5001 as DSM's ports, which is why the probe test picks 8080 for a mapping that
// belongs to something else.
class FixedPorts : public ports::Detector {
 public:
  base::Result<ports::DSMPorts> Detect(const base::Context&) const override {
    if (fail) return base::NewError("DSM ports could not be detected");
    return ports::DSMPorts{5000, 5001};
  }
  bool fail = false;
};

TailscaleSnapshot Backend(const std::string& state, const std::string& url = "") {
  TailscaleSnapshot s;
  s.BackendState = state;
  s.AuthURL = url;
  return s;
}

// A fully connected node. It has one IPv4 and one IPv6 address because endpoints write the two
// differently, and a DNS name with a trailing dot, which the runtime has to strip. Passing false
// gives a node that runs but does not serve yet.
TailscaleSnapshot Running(bool serving = true) {
  TailscaleSnapshot s = Backend("Running");
  s.DNSName = "nas.tail1234.ts.net.";
  s.Tailnet = "alice@example.com";
  s.IPs = {"100.101.102.103", "fd7a:115c:a1e0::9001:6667"};
  s.Serving = serving;
  s.PeersOnline = 2;
  return s;
}

Settings WithMappings(std::vector<PortMapping> mappings) {
  Settings s;
  s.Mappings = std::move(mappings);
  return s;
}

class TailscaleTest : public ::testing::Test {
 protected:
  TailscaleTest() {
    rt.StopPause = 1ms;
    rt.DSMPorts = &dsm;
  }
  connector::StatusResult Start(Settings s = WithMappings({{5000, "http", 443}})) { return rt.Start(kBg, s); }
  // Returns the raw text, so tests can also check what must not be in the file, such as a login
  // key.
  std::string SettingsFile() { return testing_support::ReadFile(dir.path() + "/tailscale/settings.json"); }

  // The runtime is declared last and so destroyed first, while the driver, script and clock it
  // points to are still alive.
  testing_support::TempDir dir;
  Script script;
  ScriptedDriver driver{script};
  SteppingClock clock;
  FixedPorts dsm;
  Tailscale rt{dir.path() + "/tailscale", &driver, &clock};
};

TEST(TailscaleValidate, Rules) {
  // Starts from settings that pass and applies one change, so an error can be put down to that
  // change.
  auto with = [](std::function<void(Settings&)> change) {
    Settings s = WithMappings({{5000, "http", 443}});
    change(s);
    return s;
  };
  // Both a login origin without a login server and a funnel without ConfirmExposure are refused.
  // The 17 mappings are also duplicates of each other, yet the count error is expected, so the
  // count is checked first. Two mappings with public port 443 clash although their local ports
  // differ.
  struct Case {
    Settings settings;
    const char* error;  // "" for none
  } cases[] = {
      {with([](Settings&) {}), ""},
      {with([](Settings& s) { s.Funnel = true; }), "administrator exposure confirmation required"},
      {with([](Settings& s) { s.Funnel = s.ConfirmExposure = true; s.Mappings[0].PublicPort = 8080; }),
       "funnel supports ports 443, 8443 and 10000"},
      {with([](Settings& s) { s.Funnel = s.ConfirmExposure = true; }), ""},
      {with([](Settings& s) { s.Hostname = "nas"; }), "invalid tailscale settings"},
      {with([](Settings& s) { s.Token = std::string(4097, 'k'); }), "invalid tailscale settings"},
      {with([](Settings& s) { s.LoginServer = "https://hs.example.com/"; }), "invalid Headscale login server"},
      {with([](Settings& s) { s.LoginOrigin = "https://login.example.com"; }), "invalid trusted login origin"},
      {with([](Settings& s) { s.LoginServer = "https://hs.example.com"; s.LoginOrigin = "https://login.example.com"; }), ""},
      {with([](Settings& s) { s.Mappings.assign(17, PortMapping{5000, "http", 443}); }), "choose one to sixteen port mappings"},
      {with([](Settings& s) { s.Mappings.clear(); }), "choose one to sixteen port mappings"},
      {with([](Settings& s) { s.Mappings.push_back({5001, "https", 443}); }), "invalid or duplicate port mapping"},
      {with([](Settings& s) { s.Mappings[0].Protocol = "tcp"; }), "invalid or duplicate port mapping"},
      {with([](Settings& s) { s.Mappings[0].LocalPort = 0; }), "invalid or duplicate port mapping"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateTailscale(c.settings).message(), c.error) << json::Encode(c.settings);
  }
}

TEST_F(TailscaleTest, StatusFollowsTheBackend) {
  const std::string url = "https://login.tailscale.com/a/17bceb7b0129ba";
  TailscaleSnapshot no_ips = Running();
  // A loopback, two unspecified and a multicast address, then plain junk: none can reach the node,
  // so a node that claims to run with only these is treated as an invalid status.
  no_ips.IPs = {"127.0.0.1", "0.0.0.0", "::", "ff02::1", "not an ip"};
  // NeedsLogin has three outcomes: with a link on the expected host it is needs-login, without a
  // link it is still connecting, and with a link on another host the attempt fails. A backend
  // state the runtime does not know also fails.
  struct Case {
    TailscaleSnapshot snapshot;
    const char* state;
    const char* code;
  } cases[] = {
      {Backend("NoState"), "connecting", ""},
      {Backend("Starting"), "connecting", ""},
      {Backend("Stopped"), "connecting", ""},
      {Backend("NeedsLogin", url), "needs-login", ""},
      {Backend("NeedsLogin"), "connecting", "control_unreachable"},
      {Backend("NeedsMachineAuth"), "needs-machine-auth", "machine_approval_required"},
      {Backend("InUseOtherUser"), "failed", "daemon_identity_conflict"},
      {Backend("Sleeping"), "failed", "provider_status_invalid"},
      {Backend("NeedsLogin", "https://login.example.com/a/17bc"), "failed", "login_url_rejected"},
      {no_ips, "failed", "provider_status_invalid"},
      {Running(), "connected", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot.BackendState + " " + c.snapshot.AuthURL);
    script.inspect = c.snapshot;
    // Start opens a new attempt even when the previous case ended in failed.
    ASSERT_FALSE(Start().error);
    const connector::Status s = rt.Status();
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Code, c.code);
    // The link is shown only in the needs-login state, so the rejected one must not appear in the
    // status.
    EXPECT_EQ(s.LoginURL, std::string(c.state) == "needs-login" ? url : "");
    EXPECT_EQ(s.LoggedIn, c.snapshot.BackendState == "Running" && std::string(c.state) != "failed");
  }
}

// A failed attempt stops the session and writes the gate: a restart shows the runtime as
// disconnected instead of retrying.
TEST_F(TailscaleTest, AFailedAttemptIsGated) {
  script.inspect = Backend("NeedsLogin", "https://login.example.com/a/17bc");
  // Start itself succeeds here; the bad link is only found when Status inspects the session.
  ASSERT_FALSE(Start().error);
  EXPECT_EQ(rt.Status().State, "failed");
  EXPECT_EQ(script.stops, 1);
  EXPECT_NE(SettingsFile().find(R"("enabled":false)"), std::string::npos);
  // Has no memory of the failure and learns it from the stored enabled flag. The count of opens
  // stays at 1, which shows that Restore did not try again.
  Tailscale restarted(dir.path() + "/tailscale", &driver, &clock);
  ASSERT_FALSE(restarted.Restore(kBg));
  EXPECT_EQ(restarted.Status().State, "disconnected");
  EXPECT_EQ(script.opens, 1);

  // A start that cannot open or log in is the same gate, with the start code.
  for (base::Error* err : {&script.open_error, &script.login_error}) {
    // Both errors are cleared first so that only the one under test is set in each round.
    script.open_error = script.login_error = base::OK();
    *err = base::NewError("no");
    const connector::StatusResult r = Start();
    // The failure is reported twice, as the returned error and as a status with a code, and both
    // must agree.
    EXPECT_EQ(r.error, ErrTailscaleStartFailed);
    EXPECT_EQ(r.status.State, "failed");
    EXPECT_EQ(r.status.Code, "tailscale_start_failed");
    EXPECT_NE(SettingsFile().find(R"("enabled":false)"), std::string::npos);
  }
}

TEST_F(TailscaleTest, ReadFailuresGiveUpSlowlyUnlessTheDaemonExited) {
  script.inspect = Backend("Starting");
  ASSERT_FALSE(Start().error);
  script.inspect = ErrUnavailable;
  // The failed reads come at 0, 40, 80 and 120 s and each still gives unknown. The fifth, at 160
  // s, gives up.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rt.Status().State, "unknown");
    clock.Advance(40s);
  }
  EXPECT_EQ(rt.Status().State, "failed");  // five failures over two minutes
  // A second call after the failure: the state and its code stay as they are although the session
  // has been given up.
  EXPECT_EQ(rt.Status().Code, "provider_status_invalid");

  script.inspect = Backend("Starting");
  ASSERT_FALSE(Start().error);
  // An exited daemon cannot recover, so a single read is enough to fail, without the five tries
  // above.
  script.inspect = errDaemonExited;
  EXPECT_EQ(rt.Status().State, "failed");
  // A coded inspection error ends the attempt at once with its code.
  script.inspect = Backend("Starting");
  ASSERT_FALSE(Start().error);
  script.inspect = base::Coded("login_wait_timeout", "App wait deadline exceeded");
  EXPECT_EQ(rt.Status().Code, "login_wait_timeout");
}

TEST_F(TailscaleTest, EndpointsOfARunningNode) {
  // The list is deliberately not in order of local port, as the endpoints are expected in the
  // order of the mappings.
  Settings s = WithMappings({{5001, "https", 443}, {5000, "http", 8443}});
  script.inspect = Running();
  ASSERT_FALSE(Start(s).error);
  connector::Status st = rt.Status();
  ASSERT_EQ(st.State, "connected");
  EXPECT_EQ(st.MagicDNS, "nas.tail1234.ts.net");
  EXPECT_EQ(st.Tailnet, "alice@example.com");
  EXPECT_EQ(st.PeersOnline, 2);
  // Port 443 is the default for https and is left out of the address, while 8443 is written. The
  // last number is the local port behind the endpoint, and the flag before it says whether the
  // endpoint is public.
  EXPECT_EQ(st.Endpoints, (std::vector<connector::Endpoint>{{"https://nas.tail1234.ts.net", false, 5001},
                                                            {"https://nas.tail1234.ts.net:8443", false, 5000}}));
  // The share link is the first endpoint, so the order of the mappings decides it.
  EXPECT_EQ(st.ShareURL, "https://nas.tail1234.ts.net");
  ASSERT_EQ(script.configures.size(), 1u);
  EXPECT_EQ(script.configures[0].first, s.Mappings);

  // Without a certificate the node serves plain HTTP, also by address.
  TailscaleSnapshot http = Running();
  // The snapshot's sign that the node serves without a certificate; the runtime must then build
  // http addresses.
  http.HTTP = true;
  script.inspect = http;
  ASSERT_FALSE(Start(WithMappings({{5000, "http", 80}})).error);
  st = rt.Status();
  EXPECT_EQ(st.Code, "serve_prerequisite_missing");
  // The name drops port 80 as the default for http, while the address forms keep it. The IPv6
  // address needs brackets, or its colons would run into the port.
  EXPECT_EQ(st.Endpoints, (std::vector<connector::Endpoint>{{"http://nas.tail1234.ts.net", false, 5000},
                                                            {"http://100.101.102.103:80", false, 5000},
                                                            {"http://[fd7a:115c:a1e0::9001:6667]:80", false, 5000}}));
  // Funnel makes the name endpoints public.
  TailscaleSnapshot funnel = Running();
  // Public reachability is taken from what the node reports. Only the name endpoint is listed,
  // with its public flag set.
  funnel.Funnel = true;
  script.inspect = funnel;
  Settings f = WithMappings({{5000, "http", 8443}});
  f.Funnel = f.ConfirmExposure = true;
  ASSERT_FALSE(Start(f).error);
  st = rt.Status();
  EXPECT_TRUE(st.Funnel);
  EXPECT_EQ(st.Endpoints, (std::vector<connector::Endpoint>{{"https://nas.tail1234.ts.net:8443", true, 5000}}));
}

TEST_F(TailscaleTest, ServeMustBecomeEffectiveWithinThirtySeconds) {
  // The node is up but its serve configuration has not taken effect.
  script.inspect = Running(false);
  ASSERT_FALSE(Start().error);
  EXPECT_EQ(rt.Status().State, "connecting");
  clock.Advance(29s);
  EXPECT_EQ(rt.Status().State, "connecting");
  // Now exactly 30 s after the start, which already counts as too late.
  clock.Advance(1s);
  EXPECT_EQ(rt.Status().Code, "feature_approval_required");

  // A configuration that keeps failing: its code while it lasts, then the same end.
  script.configure_error = base::NewError("not yet");
  ASSERT_FALSE(Start().error);
  // A failing Configure does not end the attempt at once: its own code is shown until the 30 s are
  // over, and then the general one replaces it.
  EXPECT_EQ(rt.Status().Code, "serve_prerequisite_missing");
  clock.Advance(30s);
  EXPECT_EQ(rt.Status().Code, "feature_approval_required");
}

TEST_F(TailscaleTest, AFeatureToTurnOnGetsItsLinkAndTenMinutes) {
  const std::string link = "https://login.tailscale.com/f/funnel?node=nAbC123CNTRL";
  // The same node as in the 30 s test, except that it carries a link, and that alone extends the
  // wait to ten minutes.
  TailscaleSnapshot waiting = Running(false);
  waiting.FeatureURL = link;
  script.inspect = waiting;
  ASSERT_FALSE(Start().error);
  connector::Status s = rt.Status();
  EXPECT_EQ(s.State, "connecting");
  EXPECT_EQ(s.Phase, "feature-approval");
  EXPECT_EQ(s.LoginURL, link);
  EXPECT_EQ(s.Code, "feature_approval_required");
  // Far beyond the 30 s limit, so this shows that the shorter limit is not applied while a link is
  // waiting.
  clock.Advance(9min);
  EXPECT_EQ(rt.Status().Phase, "feature-approval");
  // Turned on: serve serves and the connection is up, without the link.
  script.inspect = Running(true);
  s = rt.Status();
  EXPECT_EQ(s.State, "connected");
  EXPECT_EQ(s.LoginURL, "");
  EXPECT_EQ(s.Phase, "");

  // Not turned on within ten minutes: failed, the link gone.
  script.inspect = waiting;
  // A new Start begins a new wait, so the nine minutes already spent do not count against it.
  ASSERT_FALSE(Start().error);
  EXPECT_EQ(rt.Status().Phase, "feature-approval");
  clock.Advance(10min);
  s = rt.Status();
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Code, "feature_approval_required");
  // The link has to go with the failure, or the status would send someone to a step that no longer
  // helps.
  EXPECT_EQ(s.LoginURL, "");
}

TEST_F(TailscaleTest, PortChanges) {
  script.inspect = Running();
  ASSERT_FALSE(Start().error);
  ASSERT_EQ(rt.Status().State, "connected");
  // After serving for a while, a new port plan is served anew, not failed.
  clock.Advance(40s);
  script.inspect = Running(false);
  const std::vector<PortMapping> next = {{5000, "http", 443}, {5001, "https", 8443}};
  const size_t before = script.configures.size();
  ASSERT_FALSE(rt.ReplaceMappings(kBg, next));
  ASSERT_GE(script.configures.size(), before + 2);
  EXPECT_TRUE(script.configures[before].first.empty());  // every serve process removed first
  EXPECT_EQ(script.configures[before + 1].first, next);   // then the new plan
  EXPECT_EQ(rt.Status().State, "connecting");
  script.inspect = Running();
  EXPECT_EQ(rt.Status().State, "connected");
  EXPECT_NE(SettingsFile().find(R"("publicPort":8443)"), std::string::npos);

  // The same plan again (another provider's change made everyone be asked) leaves serve as it
  // is: nothing removed, still connected.
  const size_t served = script.configures.size();
  ASSERT_FALSE(rt.ReplaceMappings(kBg, next));
  EXPECT_EQ(script.configures.size(), served);
  EXPECT_EQ(rt.Status().State, "connected");

  // An empty plan on a running session serves nothing and waits.
  ASSERT_FALSE(rt.ReplaceMappings(kBg, {}));
  EXPECT_EQ(rt.Status().State, "connecting");

  // After a failed attempt the list is kept for the next start; the failure and its code stay
  // and nothing opens.
  script.inspect = Backend("InUseOtherUser");
  ASSERT_FALSE(Start().error);
  ASSERT_EQ(rt.Status().Code, "daemon_identity_conflict");
  const int opens = script.opens;
  ASSERT_FALSE(rt.ReplaceMappings(kBg, next));
  EXPECT_EQ(script.opens, opens);
  EXPECT_EQ(rt.Status().State, "failed");
  EXPECT_EQ(rt.Status().Code, "daemon_identity_conflict");
  EXPECT_NE(SettingsFile().find(R"("publicPort":8443)"), std::string::npos);
  // A list the runtime can never serve is refused as it is.
  EXPECT_EQ(rt.ReplaceMappings(kBg, {{5000, "tcp", 443}}).message(), "invalid or duplicate port mapping");
}

TEST_F(TailscaleTest, RestoreAndDisable) {
  Settings s = WithMappings({{5000, "http", 443}});
  s.LoginServer = "https://hs.example.com";
  s.Token = "tskey-secret";
  script.inspect = Running();
  ASSERT_FALSE(Start(s).error);
  // The entry is key, server and origin; the key given to Start is passed on to the login once.
  EXPECT_EQ(script.logins.back(), "tskey-secret|https://hs.example.com|");
  EXPECT_EQ(SettingsFile().find("tskey"), std::string::npos);  // the key is never stored

  Tailscale restarted(dir.path() + "/tailscale", &driver, &clock);
  ASSERT_FALSE(restarted.Restore(kBg));
  // The restored login has an empty key field, as the file holds none, but it still names the
  // chosen server.
  EXPECT_EQ(script.logins.back(), "|https://hs.example.com|");
  EXPECT_EQ(restarted.Status().State, "connected");
  ASSERT_FALSE(restarted.Disable());
  EXPECT_EQ(restarted.Status().State, "disconnected");
  EXPECT_NE(SettingsFile().find(R"("enabled":false)"), std::string::npos);
  // Restoring while disabled with a list only stores it.
  const int opens = script.opens;
  ASSERT_FALSE(restarted.RestoreWithMappings(kBg, {{5001, "https", 8443}}));
  EXPECT_EQ(script.opens, opens);
  // The list stored before had public port 443 only, so this proves that the new list was written
  // although nothing was opened.
  EXPECT_NE(SettingsFile().find(R"("publicPort":8443)"), std::string::npos);
}

// With a watcher, Status answers from its readings. A restore after a stop (a binary switch
// does this, then waits to see the new daemon connected) shows the new daemon, never the
// last reading of the one that was stopped.
TEST_F(TailscaleTest, ARestoredWatcherShowsTheNewDaemonNotTheStoppedOne) {
  script.background = true;
  rt.WatchInterval = 1h;  // no reading of the watcher's own within the test
  script.inspect = Running();
  ASSERT_FALSE(Start().error);
  EXPECT_EQ(rt.Status().State, "connected");
  ASSERT_FALSE(rt.Stop());
  script.inspect = Backend("Starting");
  ASSERT_FALSE(rt.Restore(kBg));
  EXPECT_EQ(rt.Status().State, "connecting");
}

// The node's state belongs to its login server: another server starts logged out.
TEST_F(TailscaleTest, AnotherLoginServerStartsFromALoggedOutNode) {
  const std::string state = dir.path() + "/tailscale/tailscaled.state";
  script.inspect = Running();
  ASSERT_FALSE(Start().error);
  // The fake session writes no state, so the file is put there by hand after a first start has
  // fixed the login server.
  std::ofstream(state) << "node";
  ASSERT_FALSE(Start().error);
  EXPECT_TRUE(std::filesystem::exists(state));  // same server: the node stays
  Settings headscale = WithMappings({{5000, "http", 443}});
  headscale.LoginServer = "https://hs.example.com";
  ASSERT_FALSE(Start(headscale).error);
  // Removed because the server changed from the default to another one; a node state made for one
  // control server must not be used with the next.
  EXPECT_FALSE(std::filesystem::exists(state));
  std::ofstream(state) << "node";
  // The server stored in the file is the only trace of the previous one. Starting with the default
  // server is then a change again, and the state must go.
  Tailscale restarted(dir.path() + "/tailscale", &driver, &clock);  // knows the server from its file
  ASSERT_FALSE(restarted.Start(kBg, WithMappings({{5000, "http", 443}})).error);
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST_F(TailscaleTest, TheSettingsFileIsReadStrictly) {
  // Valid on its own, and doubled below to show that text after the first complete value is
  // refused.
  const std::string ok = R"({"enabled":false,"settings":{"mappings":[{"localPort":5000,"protocol":"http","publicPort":443}]}})";
  for (const std::string& bad : std::vector<std::string>{R"({"enabled":false,"settings":{"token":"tskey-x"}})",
                                 R"({"enabled":false,"settings":{},"extra":1})", ok + ok, std::string("[")}) {
    std::filesystem::create_directories(dir.path() + "/tailscale");
    // Written directly, since the runtime itself would not store such content.
    ASSERT_FALSE(connector::WritePrivate(dir.path() + "/tailscale/settings.json", bad));
    Tailscale fresh(dir.path() + "/tailscale", &driver, &clock);
    EXPECT_EQ(fresh.Restore(kBg).message(), "invalid tailscale settings") << bad;
  }
  ASSERT_FALSE(connector::WritePrivate(dir.path() + "/tailscale/settings.json", ok));
  Tailscale fresh(dir.path() + "/tailscale", &driver, &clock);
  // The counterpart to the loop: without the doubling the same text is accepted, so the refusals
  // are not caused by the setup.
  EXPECT_FALSE(fresh.Restore(kBg));
}

TEST_F(TailscaleTest, TheProbeChecksDSMsOwnPortsOnly) {
  EXPECT_EQ(rt.Probe(kBg).error(), connector::ErrNotConnected);
  script.inspect = Running();
  // Connected, but with a local port that is not one of DSM's, so the probe has nothing to check
  // and says so as if it were not connected.
  ASSERT_FALSE(Start(WithMappings({{8080, "http", 443}})).error);
  ASSERT_EQ(rt.Status().State, "connected");
  EXPECT_EQ(rt.Probe(kBg).error(), connector::ErrNotConnected);  // no DSM port among them
  // If DSM's ports cannot be determined, the probe cannot choose and reports a failed local check.
  // A missing detector, set next, gives the same code.
  dsm.fail = true;
  EXPECT_EQ(base::ErrorCode(rt.Probe(kBg).error()), "local_check_failed");
  rt.DSMPorts = nullptr;
  EXPECT_EQ(base::ErrorCode(rt.Probe(kBg).error()), "local_check_failed");
}

TEST_F(TailscaleTest, PreflightAsksTheDriver) {
  script.check_error = connector::ErrBinaryRequired;
  EXPECT_EQ(rt.Preflight(kBg), connector::ErrBinaryRequired);
  // Start makes the same check and hands the driver's error through unchanged instead of turning
  // it into the general start failure.
  EXPECT_EQ(Start().error, connector::ErrBinaryRequired);
  // With no driver at all, the missing programs are reported instead of a null pointer being used.
  Tailscale none(dir.path() + "/none", nullptr, &clock);
  EXPECT_EQ(none.Preflight(kBg), connector::ErrBinaryRequired);
}

// A node whose key expired needs a login that nothing runs: a repeated connect starts one. A
// login that is still running is joined.
TEST_F(TailscaleTest, ARepeatedConnectRestartsOnlyAStalledLogin) {
  // Requests go through Selection here, because it is Connect that decides between joining the
  // running attempt and starting another.
  Selection sel(dir.path(), {&rt});
  connector::Request r;
  r.Provider = kTailscale;
  r.Mappings = {{5000, "http", 443}};
  TailscaleSnapshot waiting = Backend("NeedsLogin");
  // The node asks for a login and one is in progress, so the second Connect with the same request
  // must leave it alone.
  waiting.LoginRunning = true;
  script.inspect = waiting;
  ASSERT_FALSE(sel.Connect(kBg, r).error);
  ASSERT_EQ(script.opens, 1);
  ASSERT_FALSE(sel.Connect(kBg, r).error);
  EXPECT_EQ(script.opens, 1);  // joined
  // The same backend state, but LoginRunning is now false: nothing would ever complete this login.
  script.inspect = Backend("NeedsLogin");
  // The state alone still looks like an ordinary wait, which is why StalledLogin exists as a
  // separate question.
  EXPECT_EQ(rt.Status().State, "connecting");
  EXPECT_TRUE(rt.StalledLogin());
  ASSERT_FALSE(sel.Connect(kBg, r).error);
  EXPECT_EQ(script.opens, 2);  // a fresh login
}

}  // namespace
}  // namespace provider
