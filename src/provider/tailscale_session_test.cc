// The Tailscale session over a scripted command runner: exact argument lists, the login
// phases and their deadlines on an injected clock, serve configuration and clean-up.
#include "provider/tailscale_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/fd.h"
#include "base/mutex.h"
#include "connector/errors.h"
#include "provider/errors.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
const base::Context kBg = base::Context::Background();

// A test can end a process in two ways. Setting `alive` to false mimics a program that exits by
// itself and leaves `stops` at 0, while a `Stop` call by the session raises `stops`. Assertions on
// `stops` therefore prove that the session did the ending.
class FakeProcess : public connector::Process {
 public:
  bool Alive() const override { return alive; }
  base::Error Stop() override {
    ++stops;
    alive = false;
    return base::OK();
  }
  std::atomic<bool> alive{true};
  std::atomic<int> stops{0};
};

// Answers client commands from a table keyed by the arguments after "--socket=…", and records
// every program it starts.
class ScriptedCommands : public TailscaleCommands {
 public:
  // A command without a scripted answer returns ErrUnavailable, so an unexpected argument list
  // shows up as a failed call, not as a made-up success.
  base::Result<std::string> Run(const base::Context&, const std::string&, const Args& args) const override {
    base::MutexLock lock(mu);
    // Drops the leading socket argument: {"--socket=…", "status", "--json"} is looked up as
    // {"status", "--json"}. The caller must pass at least one argument, or `begin() + 1` runs past
    // the end.
    const Args rest(args.begin() + 1, args.end());
    const auto it = answers.find(rest);
    if (it == answers.end()) return ErrUnavailable;
    // The hook runs with `mu` held, so it must not call `Status`, `Serve` or `ServeOutput`, which
    // take the same mutex. It may touch the process flags directly, as the test that sets it does.
    if (rest.at(0) == "status" && while_status) while_status();
    return it->second;
  }
  base::Result<std::shared_ptr<connector::Process>> Start(const std::string& name, const Args& args) const override {
    base::MutexLock lock(mu);
    Args all = {name};
    all.insert(all.end(), args.begin(), args.end());
    // Recorded before the refusal check, so a refused start adds to `started` but not to
    // `processes`. Without refusals the two lists share their indexes: 0 is the daemon and 1 the
    // first login or serve command, provided both were cleared together.
    started.push_back(all);
    if (refuse_start) return ErrUnavailable;
    auto p = std::make_shared<FakeProcess>();
    processes.push_back(p);
    return std::shared_ptr<connector::Process>(p);
  }
  // Stores the same answer for the full listing and for the one without peers, so a test does not
  // depend on which of the two the session asks for.
  void Status(const std::string& json) {
    base::MutexLock lock(mu);
    answers[{"status", "--json"}] = json;
    answers[{"status", "--json", "--peers=false"}] = json;
  }
  // What each serve or funnel started from now on prints.
  void ServeOutput(const std::string& text) {
    base::MutexLock lock(mu);
    serve_output = text;
  }
  base::Result<ReadableProcess> StartReading(const std::string& name, const Args& args) const override {
    // `Start` takes `mu` itself, so it has to run before the lock below, which then guards the
    // read of `serve_output`.
    base::Result<std::shared_ptr<connector::Process>> p = Start(name, args);
    if (!p.ok()) return p.error();
    base::MutexLock lock(mu);
    auto pipe = base::Pipe();
    if (!pipe.ok()) return pipe.error();
    ::fcntl(pipe->first.Get(), F_SETFL, O_NONBLOCK);
    if (!serve_output.empty()) {
      // The whole text goes into the pipe before anyone reads it, so it must fit the pipe's buffer
      // or this write would block. The longest text used here is a little over 5000 bytes.
      EXPECT_EQ(::write(pipe->second.Get(), serve_output.data(), serve_output.size()),
                static_cast<ssize_t>(serve_output.size()));
    }
    return ReadableProcess{std::move(*p), std::move(pipe->first)};
  }
  void Serve(const std::string& json) {
    base::MutexLock lock(mu);
    answers[{"serve", "status", "--json"}] = json;
  }

  mutable base::Mutex mu;
  // The key is the complete argument list in order, so an added, missing or moved argument finds
  // no answer.
  std::map<Args, std::string> answers;
  mutable std::vector<Args> started;
  mutable std::vector<std::shared_ptr<FakeProcess>> processes;
  bool refuse_start = false;
  std::string serve_output;
  std::function<void()> while_status;  // runs as a status is read, after its answer is taken
};

class FixedBinaries : public BinaryManager {
 public:
  // `missing` names the one program that cannot be resolved; while it is empty, both programs
  // resolve. `prefix` is put before the name unchanged, which lets a test hand out a path that is
  // not absolute.
  base::Result<Binary> Resolve(const base::Context&, const std::string& name) override {
    if (missing == name) return ErrUnavailable;
    return Binary{prefix + name, "1.90.6"};
  }
  base::Result<std::string> Version(const base::Context&, const std::string&) override { return std::string("1.90.6"); }
  std::string prefix = "/opt/ts/";
  std::string missing;
};

// Time moves only when a test calls `Advance` or sets `now`, so a deadline can be approached to
// the second and then hit exactly.
class SteppingClock : public base::Clock {
 public:
  base::Time Now() const override { return now; }
  void Advance(std::chrono::nanoseconds d) { now = now.Add(d); }
  base::Time now = base::Time::FromUnix(1800000000);
};

// A login is wanted but no URL has been issued yet. This is the state before the login URL phase,
// and the one every test starts from.
const std::string kNeedsLogin = R"({"BackendState":"NeedsLogin","AuthURL":"","TailscaleIPs":null,"CurrentTailnet":null,"Peer":null})";
std::string NeedsLoginAt(const std::string& url) {
  return R"({"BackendState":"NeedsLogin","AuthURL":")" + url + R"(","CurrentTailnet":null,"Peer":null})";
}
// The parts matter separately: one of the two peers is online, so the expected count is 1; the
// non-empty CertDomains makes serve use HTTPS; and "Unknown" must be skipped without failing the
// read.
const std::string kRunning =
    R"({"BackendState":"Running","AuthURL":"","TailscaleIPs":["100.101.102.103"],"Self":{"DNSName":"nas.tail1234.ts.net.","TailscaleIPs":["100.101.102.103"]},"CurrentTailnet":{"Name":"alice@example.com"},"CertDomains":["nas.tail1234.ts.net"],"Peer":{"nodekey:1":{"Online":true},"nodekey:2":{"Online":false}},"Unknown":{"x":1}})";

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    exec.Dir = dir.path() + "/tailscale";
    exec.Binaries = &binaries;
    exec.Commands = &commands;
    exec.Now = &clock;
    // These bound the wait for the daemon's socket. The timeout test never advances the injected
    // clock and still expects the wait to end, so a long value here would make that test slow.
    exec.Timings.socket_wait = 200ms;
    exec.Timings.socket_poll = 5ms;
    commands.Status(kNeedsLogin);
  }
  // A failed open is recorded as a non-fatal failure and yields nullptr, so the test goes on.
  // Callers that do not check the pointer rely on the open having worked.
  std::unique_ptr<TailscaleSession> Open() {
    base::Result<std::unique_ptr<TailscaleSession>> s = exec.Open(kBg);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::string Socket() const { return "--socket=" + exec.Dir + "/tailscaled.sock"; }
  // Index 0 is the daemon only if `processes` was empty when the session was opened. Tests that
  // open several sessions clear the list first.
  std::shared_ptr<FakeProcess> Daemon() { return commands.processes.at(0); }

  testing_support::TempDir dir;
  ScriptedCommands commands;
  FixedBinaries binaries;
  SteppingClock clock;
  // Holds raw pointers to `binaries`, `commands` and `clock`. Being declared after them, it is
  // destroyed before them.
  TailscaleExec exec;
};

TEST_F(SessionTest, OpenStartsThePrivateDaemon) {
  // The directory and an old key file exist before the open, so the checks below show that `Open`
  // also tightens the mode of an existing directory and removes a key left from an earlier run.
  std::filesystem::create_directories(exec.Dir);
  std::ofstream(exec.Dir + "/auth-key") << "tskey-left-over";
  auto session = Open();
  ASSERT_NE(session, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(exec.Dir.c_str(), &st), 0);
  // The mask drops the file type bits from `st_mode` and keeps the permission, set-id and sticky
  // bits, so an extra special bit would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(exec.Dir + "/auth-key"));
  ASSERT_EQ(commands.started.size(), 1u);
  const Args& daemon = commands.started[0];
  const std::string socks = session->SOCKS();
  // `rfind` with position 0 is a starts-with test. The port is not known in advance, so the
  // expected daemon arguments below are built from the address the session reports.
  EXPECT_EQ(socks.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(daemon, (Args{"/opt/ts/tailscaled", "--tun=userspace-networking", Socket(),
                          "--state=" + exec.Dir + "/tailscaled.state", "--statedir=" + exec.Dir, "--port=0",
                          "--socks5-server=" + socks}));
  EXPECT_FALSE(session->Background());  // a runner of its own: no watcher

  // Each row breaks one condition: no daemon program, no client program, or paths that are not
  // absolute. The same cause gives ErrUnavailable from `Open` but ErrBinaryRequired from
  // `CheckBinaries`.
  struct Case {
    std::string missing, prefix;
  } cases[] = {{"tailscaled", "/opt/ts/"}, {"tailscale", "/opt/ts/"}, {"", "relative/"}};
  for (const Case& c : cases) {
    binaries.missing = c.missing;
    binaries.prefix = c.prefix;
    EXPECT_EQ(exec.Open(kBg).error(), ErrUnavailable);
    EXPECT_EQ(exec.CheckBinaries(kBg), connector::ErrBinaryRequired);
  }
  TailscaleExec none;
  EXPECT_EQ(none.CheckBinaries(kBg), connector::ErrBinaryRequired);
  EXPECT_EQ(none.Open(kBg).error(), ErrUnavailable);
}

TEST_F(SessionTest, LoginArgumentsAlwaysNameTheServer) {
  struct Case {
    std::string key, server;
    Args tail;
  } cases[] = {
      {"", "", {"--login-server=https://controlplane.tailscale.com"}},
      {"", "https://hs.example.com", {"--login-server=https://hs.example.com"}},
      {"tskey-abc", "", {"--login-server=https://controlplane.tailscale.com", "--auth-key=file:" + exec.Dir + "/auth-key"}},
  };
  for (const Case& c : cases) {
    // Clearing both lists makes index 0 this round's daemon and index 1 its login command.
    commands.started.clear();
    commands.processes.clear();
    auto session = Open();
    // A base::Error converts to true when it holds an error, so ASSERT_FALSE means the call
    // succeeded.
    ASSERT_FALSE(session->LoginWithServer(kBg, c.key, c.server, ""));
    ASSERT_EQ(commands.started.size(), 2u);
    Args want = {"/opt/ts/tailscale", Socket(), "up", "--json", "--accept-dns=false", "--accept-routes=false",
                 "--hostname=corvane"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(commands.started[1], want);
    if (!c.key.empty()) {
      EXPECT_EQ(testing_support::ReadFile(exec.Dir + "/auth-key"), c.key);
      struct stat st {};
      ASSERT_EQ(::stat((exec.Dir + "/auth-key").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      // The key itself must not appear in any argument. The command line carries only the path of
      // the key file, whose mode is checked just above.
      for (const std::string& arg : commands.started[1]) EXPECT_EQ(arg.find(c.key), std::string::npos);
    }
    // A second login while one runs starts nothing.
    ASSERT_FALSE(session->Login(kBg, ""));
    EXPECT_EQ(commands.started.size(), 2u);
    // Running ends the login: its process stops and the key file goes.
    commands.Status(kRunning);
    base::Result<TailscaleSnapshot> snap = session->Inspect(kBg);
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    EXPECT_EQ(commands.processes[1]->stops, 1);
    EXPECT_FALSE(std::filesystem::exists(exec.Dir + "/auth-key"));
    // Puts the status back to a logged-out node, so that the next row starts a login again instead
    // of finding a running node.
    commands.Status(kNeedsLogin);
    ASSERT_FALSE(session->Stop());
  }
  auto session = Open();
  // A server URL with a trailing slash is refused, although the same URL without it was accepted
  // in the table above. The next line does the same for a login origin with the http scheme.
  EXPECT_EQ(session->LoginWithServer(kBg, "", "https://hs.example.com/", ""), ErrUnavailable);
  EXPECT_EQ(session->LoginWithServer(kBg, "", "https://hs.example.com", "http://x.example.com"), ErrUnavailable);
  // Set after `Open`, so the daemon is running and only the login command is refused. The key file
  // must not outlive that refusal.
  commands.refuse_start = true;
  const base::Error refused = session->LoginWithServer(kBg, "tskey-abc", "", "");
  EXPECT_EQ(base::ErrorCode(refused), "login_denied");
  EXPECT_EQ(refused.message(), "login command failed");
  EXPECT_FALSE(std::filesystem::exists(exec.Dir + "/auth-key"));
}

TEST_F(SessionTest, TheDaemonSocketMustAnswer) {
  // With no answers every client command fails while the daemon process stays alive, which is what
  // tells a start timeout from an exited daemon further down.
  commands.answers.clear();
  auto session = Open();
  EXPECT_EQ(base::ErrorCode(session->Login(kBg, "")), "daemon_start_timeout");
  Daemon()->alive = false;
  EXPECT_EQ(session->Login(kBg, ""), errDaemonExited);
  EXPECT_EQ(session->Inspect(kBg).error(), errDaemonExited);
}

// Each phase has its deadline; passing it stops the whole session with the phase's code.
TEST_F(SessionTest, LoginPhasesAndTheirDeadlines) {
  const std::string url = "https://login.tailscale.com/a/17bceb7b0129ba";
  struct Step {
    std::string status;  // empty: keep the last one
    std::chrono::seconds advance;
    std::string code;  // the inspection's error code, "" for success
    std::string deadline;
  };
  // A phase fails at its exact limit, not after it. In "login then timeout" the URL is first seen
  // at 08:00:01, which sets the deadline to 08:10:01; 599s later, at 08:10:00, the inspection
  // still succeeds, and one more second fails. Without a URL the window is 60s, machine approval
  // gets 600s, and connecting after the login gets 60s.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"no URL within the window", {{kNeedsLogin, 59s, "", ""}, {"", 1s, "control_unreachable", ""}}},
      {"login then timeout",
       {{NeedsLoginAt(url), 1s, "", "2027-01-15T08:10:01Z"}, {"", 599s, "", "2027-01-15T08:10:01Z"},
        {"", 1s, "login_wait_timeout", ""}}},
      {"approval from the URL phase",
       {{R"({"BackendState":"NeedsMachineAuth"})", 0s, "", "2027-01-15T08:10:00Z"}, {"", 600s, "machine_approval_wait_timeout", ""}}},
      {"network after login",
       {{NeedsLoginAt(url), 0s, "", "2027-01-15T08:10:00Z"}, {R"({"BackendState":"Starting"})", 0s, "", ""},
        {"", 60s, "network_connect_timeout", ""}}},
      {"running ends the phases", {{NeedsLoginAt(url), 0s, "", "2027-01-15T08:10:00Z"}, {kRunning, 100s, "", ""}, {"", 700s, "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.now = base::Time::FromUnix(1800000000);  // 2027-01-15T08:00:00Z
    commands.processes.clear();
    commands.Status(kNeedsLogin);
    auto session = Open();
    ASSERT_FALSE(session->Login(kBg, ""));
    for (const Step& s : c.steps) {
      if (!s.status.empty()) commands.Status(s.status);
      // The clock moves before the inspection, so a step's advance is already part of the time at
      // which its new status is first seen.
      clock.Advance(s.advance);
      base::Result<TailscaleSnapshot> snap = session->Inspect(kBg);
      if (s.code.empty()) {
        ASSERT_TRUE(snap.ok()) << snap.error().message();
        EXPECT_EQ(snap->LoginDeadline, s.deadline);
      } else {
        EXPECT_EQ(base::ErrorCode(snap.error()), s.code);
        EXPECT_EQ(snap.error().message(), "App wait deadline exceeded");
        EXPECT_FALSE(Daemon()->alive);  // the whole session stopped
      }
    }
  }
}

TEST_F(SessionTest, LoginFailuresWhileInspecting) {
  auto session = Open();
  ASSERT_FALSE(session->Login(kBg, ""));
  // Same path shape as a real login URL but on another host, so it is the host that gets it
  // rejected.
  commands.Status(NeedsLoginAt("https://login.example.com/a/17bc"));
  const base::Error untrusted = session->Inspect(kBg).error();
  EXPECT_EQ(base::ErrorCode(untrusted), "login_url_rejected");
  EXPECT_EQ(untrusted.message(), "untrusted challenge");

  commands.Status(kNeedsLogin);
  base::Result<TailscaleSnapshot> snap = session->Inspect(kBg);
  ASSERT_TRUE(snap.ok());
  // A missing URL inside its window is no error: the inspection succeeds and carries the code in
  // the snapshot. `LoginRunning` also shows that the rejected URL before did not end the login
  // command.
  EXPECT_EQ(snap->Code, "control_unreachable");
  EXPECT_TRUE(snap->LoginRunning);
  commands.processes[1]->alive = false;  // `up` gave up
  const base::Error exited = session->Inspect(kBg).error();
  EXPECT_EQ(base::ErrorCode(exited), "login_denied");
  EXPECT_EQ(exited.message(), "login command exited before completion");

  // Beyond what a listing may hold in all (it may pass 64 KiB: a large tailnet's does).
  for (const std::string& bad : {std::string("not json"), std::string("[]"), std::string(kLargeOutputLimit, ' ') + "{}"}) {
    // The last text is two bytes over kLargeOutputLimit: that many spaces followed by an empty
    // object.
    commands.Status(bad);
    EXPECT_EQ(session->Inspect(kBg).error(), ErrUnavailable);
  }
}

TEST_F(SessionTest, AnUpThatEndsWithItsLoginWhileTheStatusIsReadIsNoFailure) {
  auto session = Open();
  ASSERT_FALSE(session->Login(kBg, ""));
  commands.Status(NeedsLoginAt("https://login.tailscale.com/a/17bc"));
  ASSERT_TRUE(session->Inspect(kBg).ok());
  // The login is approved just after the status was read: `up` sees it running and ends
  // before this read's answer is looked at, which still says "NeedsLogin".
  commands.while_status = [&] { commands.processes[1]->alive = false; };
  // The login command is alive when this call begins and dead by the time the answer comes back.
  // The call can only succeed if a command that ended during the read is told apart from one that
  // had ended before it.
  base::Result<TailscaleSnapshot> snap = session->Inspect(kBg);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  commands.while_status = nullptr;
  commands.Status(kRunning);
  snap = session->Inspect(kBg);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  EXPECT_EQ(snap->BackendState, "Running");
  // An `up` that had ended before the read, with the login not done, is still a failure.
  commands.Status(NeedsLoginAt("https://login.tailscale.com/a/17bc"));
  ASSERT_FALSE(session->Login(kBg, ""));
  // The second `Login` started a new process, so the last one in the list is the current login. It
  // ends before the read begins, unlike the case above.
  commands.processes.back()->alive = false;
  EXPECT_EQ(base::ErrorCode(session->Inspect(kBg).error()), "login_denied");
}

TEST_F(SessionTest, SnapshotsReadTheClientLeniently) {
  auto session = Open();
  commands.Status(kRunning);
  base::Result<TailscaleSnapshot> snap = session->Inspect(kBg);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->BackendState, "Running");
  // The snapshot keeps the trailing dot of the DNS name.
  EXPECT_EQ(snap->DNSName, "nas.tail1234.ts.net.");
  EXPECT_EQ(snap->Tailnet, "alice@example.com");
  EXPECT_EQ(snap->IPs, std::vector<std::string>{"100.101.102.103"});
  EXPECT_EQ(snap->PeersOnline, 1);
  // The top-level address list is empty, so the addresses must come from "Self". A null "Peer"
  // leaves the online count unset, not 0.
  commands.Status(R"({"BackendState":"Running","TailscaleIPs":[],"Self":{"TailscaleIPs":["100.1.2.3"]},"Peer":null})");
  snap = session->Inspect(kBg);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->IPs, std::vector<std::string>{"100.1.2.3"});
  EXPECT_EQ(snap->PeersOnline, std::nullopt);
}

TEST_F(SessionTest, ConfigureServesEachMapping) {
  const std::vector<connector::PortMapping> mappings = {{5000, "http", 443}, {5001, "https", 8443}};
  const std::string no_certs =
      R"({"BackendState":"Running","Self":{"DNSName":"nas.tail1234.ts.net."},"CertDomains":null})";
  // Without certificates a private serve falls back to plain HTTP on the same public port, 443,
  // while a funnel is refused before any serve command starts.
  struct Case {
    const char* name;
    std::string status;
    bool funnel;
    Args first;  // the first serve command after the program
    std::string code;
  } cases[] = {
      {"https", kRunning, false, {Socket(), "serve", "--yes", "--https=443", "http://127.0.0.1:5000"}, ""},
      {"funnel", kRunning, true, {Socket(), "funnel", "--yes", "--https=443", "http://127.0.0.1:5000"}, ""},
      {"plain http", no_certs, false, {Socket(), "serve", "--yes", "--http=443", "http://127.0.0.1:5000"}, ""},
      {"funnel without certificates", no_certs, true, {}, "serve_prerequisite_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands.started.clear();
    commands.processes.clear();
    commands.Status(c.status);
    auto session = Open();
    const base::Error err = session->Configure(kBg, mappings, c.funnel);
    EXPECT_EQ(base::ErrorCode(err), c.code);
    if (!c.code.empty()) {
      EXPECT_EQ(err.message(), "Funnel requires HTTPS certificates");
      EXPECT_EQ(commands.started.size(), 1u);  // the daemon only
      continue;
    }
    // One daemon and one serve process for each of the two mappings.
    ASSERT_EQ(commands.started.size(), 3u);
    Args first(commands.started[1].begin() + 1, commands.started[1].end());
    EXPECT_EQ(first, c.first);
    // The local side is HTTPS, so the target scheme is https+insecure; the http mapping keeps
    // plain http in its target.
    EXPECT_EQ(commands.started[2].back(), "https+insecure://127.0.0.1:5001");
    // Configuring again replaces the serve processes.
    ASSERT_FALSE(session->Configure(kBg, {}, false));
    EXPECT_EQ(commands.processes[1]->stops, 1);
    EXPECT_EQ(commands.processes[2]->stops, 1);
  }

  // A serve process that ended is reported; a configuration that says otherwise is not serving.
  commands.Status(kRunning);
  commands.processes.clear();
  auto session = Open();
  ASSERT_FALSE(session->Configure(kBg, {mappings[0]}, false));
  commands.Serve(R"({"Foreground":{"a1":{"TCP":{"443":{"HTTPS":true}},"Web":{"nas.tail1234.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:5000"}}}}}}})");
  base::Result<TailscaleSnapshot> snap = session->Inspect(kBg);
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap->Serving);
  // This configuration has port 80 and nothing on 443, so it contradicts the mapping that was
  // asked for, and the inspection fails instead of reporting that it is not serving.
  commands.Serve(R"({"TCP":{"80":{"HTTPS":true}}})");
  EXPECT_EQ(session->Inspect(kBg).error(), ErrUnavailable);
  // The contradicting configuration is still scripted, yet the ended serve process decides the
  // error code.
  commands.processes[1]->alive = false;
  EXPECT_EQ(base::ErrorCode(session->Inspect(kBg).error()), "feature_approval_required");
}

TEST_F(SessionTest, AStatusOfAnyNetworkIsRead) {
  // A listing of thousands of peers, with members the session does not know, is read whole
  // for the count of online peers.
  std::string peers;
  // Every third peer from index 0 is online: 0, 3, …, 4998, which makes 1667.
  for (int i = 0; i < 5000; ++i) {
    peers += (i ? "," : "") + std::string(R"("nodekey:)") + std::to_string(i) + R"(":{"ID":")" + std::to_string(i) +
             R"(","Addrs":["192.0.2.1:41641"],"Online":)" + (i % 3 == 0 ? "true" : "false") +
             R"(,"Future":{"Nested":[1,2,{"x":"y"}]}})";
  }
  const std::string big = R"({"BackendState":"Running","Self":{"DNSName":"nas.ts.net.","TailscaleIPs":["100.1.2.3"],"Extra":[1]},)"
                          R"("User":{"1":{"LoginName":"a"}},"Peer":{)" + peers + "}}";
  // Makes sure the generated listing stays large enough for the test to mean something if the peer
  // entries are ever shortened.
  ASSERT_GT(big.size(), 200000u);
  std::istringstream in(big);
  base::Result<TailscaleSnapshot> snap = readTailscaleStatus(in);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->PeersOnline, 1667);
  EXPECT_EQ(snap->DNSName, "nas.ts.net.");
  EXPECT_EQ(snap->IPs, std::vector<std::string>{"100.1.2.3"});

  // An empty peer object gives 0, while a null, absent or array "Peer" gives no count. A member
  // that is not an object voids the whole count, even next to an online peer. Inside an object, an
  // "Online" that is missing or not a boolean counts as offline, so of a, b, c and d only b is
  // counted.
  struct Case {
    std::string text;
    std::optional<int> online;
  } peer_lists[] = {
      {R"({"BackendState":"Running","Peer":{}})", 0},
      {R"({"BackendState":"Running","Peer":null})", std::nullopt},
      {R"({"BackendState":"Running"})", std::nullopt},
      {R"({"BackendState":"Running","Peer":{"a":{"Online":true},"b":7}})", std::nullopt},
      {R"({"BackendState":"Running","Peer":[{"Online":true}]})", std::nullopt},
      {R"({"BackendState":"Running","Peer":{"a":{"Online":"yes"},"b":{"Online":true},"c":{"Online":false},"d":{}}})", 1},
      {R"({"BackendState":"Running","Peer":{"a":1}})", std::nullopt},
  };
  for (const Case& c : peer_lists) {
    std::istringstream one(c.text);
    base::Result<TailscaleSnapshot> read = readTailscaleStatus(one);
    ASSERT_TRUE(read.ok()) << c.text;
    EXPECT_EQ(read->PeersOnline, c.online) << c.text;
  }
  // Empty input, a document that is not an object, a truncated one, and a complete listing
  // followed by one stray character: text after the document makes the read fail as well.
  for (const std::string& bad : std::vector<std::string>{"", "[]", "{\"BackendState\":", big + "x"}) {
    std::istringstream one(bad);
    EXPECT_FALSE(readTailscaleStatus(one).ok()) << bad.substr(0, 40);
  }
}

TEST_F(SessionTest, ServeShowsWhereToTurnAFeatureOn) {
  const std::string link = "https://login.tailscale.com/f/funnel?node=nAbC123CNTRL";
  exec.Timings.serve_retry = 10s;
  commands.Status(kRunning);
  // An empty serve configuration: nothing is being served yet, so a link in the output is what the
  // snapshot has to show.
  commands.Serve("{}");
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"the client's text", "\nFunnel is not enabled on your tailnet.\nTo enable, visit:\n\n         " + link + "\n\n", link},
      {"a link on another host", "To enable, visit:\n  https://evil.example/f/funnel?node=1\n", ""},
      {"a link with a user", "  https://me@login.tailscale.com/f/funnel\n", ""},
      {"an over-long line", std::string(5000, 'x') + " " + link + "\n", ""},
      {"a link without a line end", "To enable, visit: " + link, link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands.started.clear();
    commands.processes.clear();
    commands.ServeOutput(c.output);
    auto session = Open();
    ASSERT_FALSE(session->Configure(kBg, {{5000, "http", 443}}, true));
    // A link without a line end may still be incomplete while the process runs. It is taken only
    // once the process has ended, so this case ends it first.
    const bool last = c.output.back() != '\n';
    if (last) commands.processes[1]->alive = false;  // the whole text is there once it ended
    base::Result<TailscaleSnapshot> snap = session->Inspect(kBg);
    if (c.want.empty()) {
      ASSERT_TRUE(snap.ok());
      EXPECT_EQ(snap->FeatureURL, "");
      continue;
    }
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    EXPECT_EQ(snap->FeatureURL, c.want);
    EXPECT_FALSE(snap->Serving);
  }

  // A serve that printed the link and ended is started again every serve_retry; one that ended
  // without a link failed.
  commands.started.clear();
  commands.processes.clear();
  commands.ServeOutput("To enable, visit:\n  " + link + "\n");
  auto session = Open();
  ASSERT_FALSE(session->Configure(kBg, {{5000, "http", 443}}, true));
  // This read picks up the link while the serve process is alive, so the session already knows it
  // when the process ends on the next line.
  ASSERT_TRUE(session->Inspect(kBg).ok());
  commands.processes[1]->alive = false;
  base::Result<TailscaleSnapshot> snap = session->Inspect(kBg);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->FeatureURL, link);
  // Still the daemon and the first serve: finding the process ended does not restart it at once.
  // The restart comes after the full 10s, with the same arguments.
  EXPECT_EQ(commands.started.size(), 2u);
  clock.Advance(10s);
  ASSERT_TRUE(session->Inspect(kBg).ok());
  ASSERT_EQ(commands.started.size(), 3u);
  EXPECT_EQ(commands.started[2], commands.started[1]);
  // Once the feature is on, serve serves and the link is gone.
  commands.Serve(R"({"Foreground":{"a1":{"TCP":{"443":{"HTTPS":true}},"Web":{"nas.tail1234.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:5000"}}}},"AllowFunnel":{"nas.tail1234.ts.net:443":true}}}})");
  snap = session->Inspect(kBg);
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap->Serving && snap->Funnel);
  EXPECT_EQ(snap->FeatureURL, "");

  // Applies only to processes started from here on, so `Configure` must start a new serve for this
  // text to be read.
  commands.ServeOutput("error: something else\n");
  ASSERT_FALSE(session->Configure(kBg, {{5000, "http", 443}}, false));
  commands.processes.back()->alive = false;
  EXPECT_EQ(base::ErrorCode(session->Inspect(kBg).error()), "feature_approval_required");
}

TEST_F(SessionTest, StopEndsEverything) {
  commands.Status(kRunning);
  auto session = Open();
  ASSERT_FALSE(session->Login(kBg, "tskey-abc"));
  ASSERT_FALSE(session->Configure(kBg, {{5000, "http", 443}}, false));
  ASSERT_FALSE(session->Stop());
  // Covers the daemon together with any login and serve processes the session started, so none may
  // be left running after `Stop`.
  for (const auto& p : commands.processes) EXPECT_FALSE(p->alive);
  EXPECT_FALSE(std::filesystem::exists(exec.Dir + "/auth-key"));
}

}  // namespace
}  // namespace provider
