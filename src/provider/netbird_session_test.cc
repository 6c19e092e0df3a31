// The NetBird session over a scripted command runner: exact argument lists, setup-key and
// interactive logins with the login task and watchdog, the daemon's status, and the SOCKS5
// client and DSM check against Debian's microsocks and a scripted proxy.
#include "provider/netbird_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "base/notification.h"
#include "connector/errors.h"
#include "httpd/server.h"
#include "provider/errors.h"
#include "standins/dsm/dsm.h"
#include "testing/process.h"
#include "testing/unix_http.h"
#include "provider/proxy_fakes_test.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using testing_fakes::FreePort;
using testing_fakes::ScriptedProxy;
using testing_fakes::WebServer;
const base::Context kBg = base::Context::Background();

// Plays the daemon: alive until the session stops it or a test clears the flag to simulate a
// crash.
class FakeProcess : public connector::Process {
 public:
  bool Alive() const override { return alive; }
  base::Error Stop() override {
    alive = false;
    return base::OK();
  }
  // Atomic because the session's own login task or watchdog may stop the process while the test
  // thread polls this flag.
  std::atomic<bool> alive{true};
};

// Answers client commands by the arguments after the common prefix; streams `up` output.
class ScriptedCommands : public TailscaleCommands {
 public:
  // Returns at once with a scripted answer. The call is recorded under the lock first, so failed
  // commands show up in `runs` too.
  base::Result<std::string> Run(const base::Context&, const std::string&, const Args& args) const override {
    base::MutexLock lock(mu);
    runs.push_back(args);
    // Drops the six common arguments that Prefix() lists: Prefix() plus {"status", "--json"} is
    // eight long and leaves those two. Fewer than six arguments would put the range's start past
    // its end, so every caller must pass the full prefix.
    const Args rest(args.begin() + 6, args.end());
    if (rest.size() > 1 && rest[0] == "up") {
      if (std::find(rest.begin(), rest.end(), "--setup-key-file") != rest.end()) {
        // Read while the command "runs", because the session removes the key file afterwards. This
        // relies on the file's path being the last argument.
        key_seen = testing_support::ReadFile(rest.back());
        if (key_ok) return std::string("Connected");
      }
      return ErrUnavailable;
    }
    // The whole remaining list must match a key exactly. An unscripted command fails, so clearing
    // `answers` makes the daemon look as if it never responds.
    const auto it = answers.find(rest);
    if (it == answers.end()) return ErrUnavailable;
    return it->second;
  }
  base::Result<std::shared_ptr<connector::Process>> Start(const std::string& name, const Args& args) const override {
    base::MutexLock lock(mu);
    // The name goes in front, so a test can compare the full command line as one list.
    Args all = {name};
    all.insert(all.end(), args.begin(), args.end());
    started.push_back(all);
    auto p = std::make_shared<FakeProcess>();
    // Keeps the same object the session receives, so a test can kill the daemon or see that it was
    // stopped. A later Start replaces it.
    daemon = p;
    return std::shared_ptr<connector::Process>(p);
  }
  bool HasStream() const override { return true; }
  // Plays both forms of `up`: with a setup key it returns at once, without one it blocks until the
  // test notifies `finish` or the session cancels the context.
  base::Error Stream(const base::Context& ctx, const std::string&, const OutputWriter& output,
                     const Args& args) const override {
    if (std::find(args.begin(), args.end(), "--setup-key-file") != args.end()) {
      // A setup-key login ends by itself: connected, or refused with what it printed.
      std::string printed;
      {
        // The inner block releases the lock before `output` runs, so the session's callback is not
        // called with `mu` held.
        base::MutexLock lock(mu);
        runs.push_back(args);
        key_seen = testing_support::ReadFile(args.back());
        printed = key_ok ? "Connected\n" : key_output;
      }
      output(printed);
      // Every refusal returns the same login_denied, whatever `key_output` says. The session can
      // tell a bad key from an unsupported flag only by the printed text.
      return key_ok ? base::OK() : netbirdError("login_denied");
    }
    {
      base::MutexLock lock(mu);
      streamed = args;
    }
    // Printed before the wait, so the login URL becomes visible while the command is still
    // running.
    output(stream_output);
    // Waits for the test's verdict or a cancellation.
    while (!ctx.Done() && !finish.HasBeenNotified()) std::this_thread::sleep_for(2ms);
    // Cancellation wins over `finish` and returns OK, so a timeout code seen by a test comes from
    // the session and not from this runner.
    if (ctx.Done()) return base::OK();
    return stream_result;
  }
  // Takes the lock because a session may be running commands on its own threads when a test
  // changes the answer.
  void Status(const std::string& json) {
    base::MutexLock lock(mu);
    answers[{"status", "--json"}] = json;
  }

  // Mutable, like the recordings below, because the runner's interface methods are const.
  mutable base::Mutex mu;
  std::map<Args, std::string> answers;
  mutable std::vector<Args> runs, started;
  mutable Args streamed;
  mutable std::shared_ptr<FakeProcess> daemon;
  mutable std::string key_seen;
  bool key_ok = true;
  std::string key_output = "Error: login failed: rpc error: code = PermissionDenied desc = invalid setup key\n";
  // Stream reads this and `stream_result` without the lock, so set both before calling Login.
  std::string stream_output;
  base::Error stream_result;
  // Nothing resets this once notified, so a test that needs several interactive logins to wait
  // needs a new ScriptedCommands for each.
  base::Notification finish;
};

// Resolves any name to a fixed path and version. With `missing` set, Resolve fails with
// ErrUnavailable, which Open and CheckBinaries are expected to turn into ErrBinaryRequired.
class FixedBinaries : public BinaryManager {
 public:
  base::Result<Binary> Resolve(const base::Context&, const std::string& name) override {
    if (missing) return ErrUnavailable;
    return Binary{"/opt/nb/" + name, "0.59.1"};
  }
  base::Result<std::string> Version(const base::Context&, const std::string&) override { return std::string("0.59.1"); }
  bool missing = false;
};

const std::string kNeedsLogin =
    R"({"daemonStatus":"NeedsLogin","management":{"connected":false},"signal":{"connected":false},"netbirdIp":""})";
// Has keys the reader does not need, such as "url" and "extra", which must not spoil the reading.
// Only one of its two peers is connected, so PeersOnline must be 1.
const std::string kConnected =
    R"({"peers":{"total":2,"connected":1,"details":[]},"daemonStatus":"Connected","management":{"url":"x","connected":true,"error":""},"signal":{"connected":true},"netbirdIp":"100.90.12.5/16","fqdn":"nas.netbird.cloud","extra":{"a":1}})";
// The space after the URL is deliberate: the parsed LoginURL must end before it.
const std::string kHosted = "Use this URL to log in:\n\nhttps://login.netbird.io/activate?user_code=PGMX-CJCT \n\n";

class NetBirdSessionTest : public ::testing::Test {
 protected:
  NetBirdSessionTest() {
    exec.Dir = dir.path() + "/netbird";
    exec.Binaries = &binaries;
    exec.Commands = &commands;
    // Far below the 10 s default, because SetupKeyLogins waits for a daemon that never answers.
    exec.DaemonWait = 300ms;
    exec.ProbeTimeout = 50ms;
    commands.Status(kNeedsLogin);
  }
  std::shared_ptr<NetBirdSession> Open() {
    base::Result<std::shared_ptr<NetBirdSession>> s = exec.Open(kBg);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    // EXPECT does not end the test, so a failed Open reaches the caller as null; assert on the
    // result before using it if the cause matters.
    return s.ok() ? *s : nullptr;
  }
  std::string Client() const { return exec.Dir + "/client"; }
  // Must stay six elements long, since ScriptedCommands::Run skips exactly that many.
  Args Prefix() const {
    return {"--daemon-addr", "unix://" + Client() + "/netbird.sock", "--log-file", "console", "--log-level", "error"};
  }
  // Inspects until `done` says so, within a second.
  NetBirdSnapshot Until(const std::shared_ptr<NetBirdSession>& s, const std::function<bool(const NetBirdSnapshot&)>& done) {
    NetBirdSnapshot last;
    // 500 rounds with a 2 ms pause, plus the time Inspect takes. Failed readings are skipped, and
    // on timeout the last good one is returned without a failure, so callers must check the fields
    // themselves.
    for (int i = 0; i < 500; ++i) {
      base::Result<NetBirdSnapshot> snap = s->Inspect(kBg);
      if (snap.ok()) last = *snap;
      if (snap.ok() && done(*snap)) break;
      std::this_thread::sleep_for(2ms);
    }
    return last;
  }

  // Declared ahead of `exec`, which holds raw pointers to the runner and binaries, so they are
  // destroyed after it.
  testing_support::TempDir dir;
  ScriptedCommands commands;
  FixedBinaries binaries;
  NetBirdExec exec;
};

// Compared as a whole list, so order matters. Both login forms share it; a setup key only adds its
// flag and path at the end.
const Args kUp = {"up", "--management-url", "https://api.netbird.io:443", "--hostname", "corvane",
                  "--disable-client-routes", "--disable-server-routes", "--disable-dns", "--disable-ipv6",
                  "--allow-server-ssh=false", "--allow-remote-jobs=false", "--no-browser", "--wireguard-port=0"};

Args Join(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(NetBirdSessionTest, OpenStartsThePrivateDaemon) {
  std::filesystem::create_directories(Client());
  // The temporary stream closes at the end of the statement, so the file is complete before Open
  // has to delete it.
  std::ofstream(Client() + "/setup-key") << "LEFT-OVER";
  auto session = Open();
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(std::filesystem::exists(Client() + "/setup-key"));
  struct stat st {};
  ASSERT_EQ(::stat(Client().c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits. The directory was created above with
  // default permissions, so Open must tighten one that already exists.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(commands.started.size(), 1u);
  EXPECT_EQ(commands.started[0],
            (Args{"/opt/nb/netbird", "service", "run", "--config", Client() + "/default.json", "--daemon-addr",
                  "unix://" + Client() + "/netbird.sock", "--log-file", "console", "--log-level", "error",
                  "--disable-profiles", "--disable-networks"}));
  binaries.missing = true;
  EXPECT_EQ(exec.Open(kBg).error(), connector::ErrBinaryRequired);
  EXPECT_EQ(exec.CheckBinaries(kBg), connector::ErrBinaryRequired);
}

TEST_F(NetBirdSessionTest, SetupKeyLogins) {
  auto session = Open();
  // A base::Error is true when it holds a failure, so ASSERT_FALSE here means the login succeeded.
  ASSERT_FALSE(session->Login(kBg, "https://api.netbird.io:443", "A1B2-KEY"));
  EXPECT_EQ(commands.key_seen, "A1B2-KEY");
  EXPECT_EQ(commands.runs.back(), Join(Prefix(), Join(kUp, {"--setup-key-file", Client() + "/setup-key"})));
  EXPECT_FALSE(std::filesystem::exists(Client() + "/setup-key"));
  // Looks for the key inside each argument, so a form like --setup-key=A1B2-KEY would be caught
  // too. Command lines can be read by other processes; the key may travel only in the file.
  for (const Args& run : commands.runs) {
    for (const std::string& arg : run) EXPECT_EQ(arg.find("A1B2-KEY"), std::string::npos);
  }
  commands.key_ok = false;
  EXPECT_EQ(base::ErrorCode(session->Login(kBg, "https://api.netbird.io:443", "BAD")), "setup_key_rejected");
  EXPECT_FALSE(std::filesystem::exists(Client() + "/setup-key"));
  // An older client that does not know a flag says so, whatever the key.
  commands.key_output = "Error: unknown flag: --allow-remote-jobs\nUsage:\n  netbird up [flags]\n";
  EXPECT_EQ(base::ErrorCode(session->Login(kBg, "https://api.netbird.io:443", "A1B2-KEY")), "client_unsupported");
  EXPECT_FALSE(std::filesystem::exists(Client() + "/setup-key"));
  // A daemon that never answers, or is gone.
  commands.answers.clear();
  EXPECT_EQ(base::ErrorCode(session->Login(kBg, "https://api.netbird.io:443", "A1B2-KEY")), "daemon_start_timeout");
  // A dead daemon gives Login the same code as a silent one, while Inspect reports the exit itself
  // as an error.
  commands.daemon->alive = false;
  EXPECT_EQ(base::ErrorCode(session->Login(kBg, "https://api.netbird.io:443", "A1B2-KEY")), "daemon_start_timeout");
  EXPECT_EQ(session->Inspect(kBg).error(), errDaemonExited);
}

TEST_F(NetBirdSessionTest, AnInteractiveLoginShowsItsChallengeUntilItEnds) {
  commands.stream_output = kHosted;
  auto session = Open();
  ASSERT_FALSE(session->Login(kBg, "https://api.netbird.io:443", ""));
  // Login returns before the URL is known; the login task publishes it later, so the test has to
  // poll.
  NetBirdSnapshot snap = Until(session, [](const NetBirdSnapshot& s) { return !s.LoginURL.empty(); });
  EXPECT_EQ(snap.LoginURL, "https://login.netbird.io/activate?user_code=PGMX-CJCT");
  EXPECT_EQ(snap.UserCode, "PGMX-CJCT");
  EXPECT_TRUE(snap.LoginRunning);
  EXPECT_EQ(commands.streamed, Join(Prefix(), kUp));
  // The status changes before the command ends, so the first snapshot without a running login
  // already reads Connected.
  commands.Status(kConnected);
  commands.finish.Notify();
  snap = Until(session, [](const NetBirdSnapshot& s) { return !s.LoginRunning; });
  EXPECT_EQ(snap.DaemonStatus, "Connected");
  EXPECT_EQ(snap.IP, "100.90.12.5/16");
  EXPECT_EQ(snap.FQDN, "nas.netbird.cloud");
  EXPECT_EQ(snap.PeersOnline, 1);
  EXPECT_EQ(snap.Code, "");
  ASSERT_FALSE(session->Stop());
}

TEST_F(NetBirdSessionTest, LoginFailuresBecomeCodes) {
  struct Case {
    const char* name;
    std::string output;
    // OK marks a command that never ends by itself and must be cancelled by the session. Those
    // cases set the limit under test to 30 ms and the other to 10 s, which Until's wait of about a
    // second does not reach.
    base::Error result;
    std::chrono::milliseconds url_window, window;
    const char* code;
  } cases[] = {
      {"no URL in time", "", base::OK(), 30ms, 10s, "login_url_timeout"},
      {"no login in time", kHosted, base::OK(), 10s, 30ms, "login_wait_timeout"},
      {"refused URL", "Use this URL to log in:\nhttps://evil.example.com/x\n", base::OK(), 10s, 10s, "login_origin_required"},
      {"denied", "Error: rpc error: code = PermissionDenied desc = nope\n", netbirdError("login_denied"), 10s, 10s,
       "login_denied"},
      {"unreachable", "Error: dial tcp: connection refused\n", netbirdError("login_denied"), 10s, 10s,
       "control_unreachable"},
      {"plain failure", "", ErrUnavailable, 10s, 10s, "control_unreachable"},
      {"no single sign-on",
       "Error: daemon up failed: login backoff cycle failed: rpc error: code = Internal desc = no SSO provider returned "
       "from management. Please proceed with setting up this device using setup keys\n",
       netbirdError("login_denied"), 10s, 10s, "sso_not_supported"},
      {"an older client", "Error: unknown flag: --disable-ipv6\nUsage:\n  netbird up [flags]\n",
       netbirdError("login_denied"), 10s, 10s, "client_unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case because `finish` cannot be reset, and declared before the session so that
    // it outlives it.
    ScriptedCommands commands_for_case;
    commands_for_case.Status(kNeedsLogin);
    commands_for_case.stream_output = c.output;
    commands_for_case.stream_result = c.result;
    exec.Commands = &commands_for_case;
    exec.URLWindow = c.url_window;
    exec.LoginWindow = c.window;
    auto session = Open();
    // Starting succeeds even in the failing cases; the failure appears later as the snapshot's
    // Code.
    ASSERT_FALSE(session->Login(kBg, "https://api.netbird.io:443", ""));
    if (c.result) commands_for_case.finish.Notify();
    const NetBirdSnapshot snap = Until(session, [](const NetBirdSnapshot& s) { return !s.Code.empty(); });
    EXPECT_EQ(snap.Code, c.code);
    // In the "no login in time" case a valid URL had been accepted, so this also checks that a
    // failure clears it.
    EXPECT_EQ(snap.LoginURL, "");
    // The code may become visible before the daemon is stopped, hence a wait of up to about a
    // second.
    for (int i = 0; i < 500 && commands_for_case.daemon->alive; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(commands_for_case.daemon->alive);  // every failure stops the daemon
    ASSERT_FALSE(session->Stop());
  }
}

TEST_F(NetBirdSessionTest, StatusOutput) {
  auto session = Open();
  // Not JSON, no "signal" flag, and an empty daemonStatus. Each still gives a successful Inspect
  // whose snapshot carries the code, unlike a failed command, which gives an error.
  for (const std::string& bad :
       {std::string("not json"), std::string(R"({"daemonStatus":"Connected","management":{"connected":true}})"),
        std::string(R"({"daemonStatus":"","management":{"connected":true},"signal":{"connected":true}})")}) {
    commands.Status(bad);
    base::Result<NetBirdSnapshot> snap = session->Inspect(kBg);
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(snap->Code, "provider_status_invalid") << bad;
  }
  // A large network's listing is read past 64 KiB; beyond the whole limit it is not.
  std::string details;
  // Each entry is over 100 bytes, so the listing exceeds 300,000 bytes. It comes before
  // daemonStatus, and its own "netbirdIp" values must not replace the top-level one.
  for (int i = 0; i < 3000; ++i) {
    details += (i ? "," : "") + std::string(R"({"fqdn":"device-)") + std::to_string(i) +
               R"(.netbird.cloud","netbirdIp":"100.90.1.1","status":"Connected","iceCandidateEndpoint":{"local":"","remote":""}})";
  }
  commands.Status(R"({"peers":{"total":3000,"connected":2999,"details":[)" + details +
                  R"(]},"daemonStatus":"Connected","management":{"connected":true},"signal":{"connected":true},"netbirdIp":"100.90.12.5/16"})");
  base::Result<NetBirdSnapshot> large = session->Inspect(kBg);
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(large->Code, "");
  EXPECT_EQ(large->PeersOnline, 2999);
  EXPECT_EQ(large->IP, "100.90.12.5/16");
  // One byte over the limit. The error is ErrUnavailable and not provider_status_invalid, so the
  // output is refused for its size and not for its content.
  commands.Status(std::string(kLargeOutputLimit + 1, ' '));
  EXPECT_EQ(session->Inspect(kBg).error(), ErrUnavailable);
  commands.answers.clear();
  EXPECT_TRUE(session->Inspect(kBg).error());
}

// The session's own runner with a "netbird" that is Debian's microsocks on the proxy port the
// session reserved: the DSM check goes through a real SOCKS5 proxy, to the DSM stand-in on
// IPv6 loopback, named by its address.
TEST(NetBirdCheck, ThroughMicrosocks) {
  testing_support::TempDir dir;
  base::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof(addr);
  // Binding to port 0 lets the kernel choose; getsockname then writes the chosen port into `addr`.
  // A failed socket() also ends here, because bind fails on its descriptor.
  if (::bind(v6.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(v6.Get(), 16) != 0 ||
      ::getsockname(v6.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const int dsm_port = ntohs(addr.sin6_port);
  httpd::Server dsm(dsm_standin::WebAPI(dsm_standin::Config{}));
  ASSERT_FALSE(dsm.Serve(std::move(v6)));
  // Answers 200 with an empty JSON object, so a check that looked only at the HTTP status would
  // wrongly accept it.
  WebServer other([](httpd::Request&) { return httpd::PlainText(boost::beast::http::status::ok, "{}"); });

  std::filesystem::create_directories(dir.path() + "/bin");
  // `exec` replaces the shell, so stopping the started process stops microsocks itself. The port
  // arrives in an environment variable set by the session, and any command other than `service`
  // fails.
  std::ofstream(dir.path() + "/bin/netbird")
      << "#!/bin/sh\n[ \"$1\" = service ] || exit 1\nexec /usr/bin/microsocks -i 127.0.0.1 -p \"$NB_SOCKS5_LISTENER_PORT\"\n";
  std::filesystem::permissions(dir.path() + "/bin/netbird", std::filesystem::perms(0755));
  class ScriptBinaries : public BinaryManager {
   public:
    explicit ScriptBinaries(std::string path) : path_(std::move(path)) {}
    base::Result<Binary> Resolve(const base::Context&, const std::string&) override { return Binary{path_, "0"}; }
    base::Result<std::string> Version(const base::Context&, const std::string&) override { return std::string("0"); }

   private:
    std::string path_;
  } binaries(dir.path() + "/bin/netbird");
  // Commands stays null, so the session uses its own runner and starts real processes.
  NetBirdExec exec;
  exec.Dir = dir.path() + "/netbird";
  exec.Binaries = &binaries;
  base::Result<std::shared_ptr<NetBirdSession>> session = exec.Open(kBg);
  ASSERT_TRUE(session.ok()) << session.error().message();
  base::Error checked;
  for (int i = 0; i < 200; ++i) {
    checked = (*session)->CheckHTTP(kBg, "::1", dsm_port);
    // The proxy may not be listening yet, so only this code is retried, for about 2 s; any other
    // outcome ends the loop and is judged below.
    if (base::ErrorCode(checked) != "proxy_bind_failed") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(checked) << checked.message();
  struct Case {
    std::string host;
    int port;
    const char* code;
  } cases[] = {
      {"::1", FreePort(), "local_check_failed"},              // the proxy refuses
      {"127.0.0.1", std::stoi(other.Target().substr(10)), "local_check_failed"},  // not DSM
      {"::1", 0, "proxy_bind_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::ErrorCode((*session)->CheckHTTP(kBg, c.host, c.port)), c.code) << c.host;
  EXPECT_FALSE((*session)->Stop());
}

TEST(NetBirdSOCKS, Replies) {
  EXPECT_EQ(base::ErrorCode(netbirdSOCKS(kBg, FreePort(), "nas", 5000).error()), "proxy_bind_failed");
  // Refused for its length before any connection is tried: connecting to port 1, where nothing
  // normally listens, would give proxy_bind_failed.
  EXPECT_EQ(base::ErrorCode(netbirdSOCKS(kBg, 1, std::string(254, 'h'), 5000).error()), "local_check_failed");
  // The explicit length keeps the zero bytes, which would otherwise end the string. The fourth
  // byte of a SOCKS5 reply is the address type, and 2 is not a defined one.
  ScriptedProxy odd(std::string("\x05\x00\x00\x02\x00\x00", 6));
  EXPECT_EQ(base::ErrorCode(netbirdSOCKS(kBg, std::stoi(odd.Address().substr(10)), "nas", 5000).error()),
            "local_check_failed");
  // A nonzero second byte is the proxy's refusal; 5 means the connection was refused.
  ScriptedProxy refused(std::string("\x05\x05\x00\x01", 4));
  EXPECT_EQ(base::ErrorCode(netbirdSOCKS(kBg, std::stoi(refused.Address().substr(10)), "nas", 5000).error()),
            "local_check_failed");
  // Address type 1 promises four address bytes and two for the port, but only one byte follows.
  ScriptedProxy short_reply(std::string("\x05\x00\x00\x01\x7f", 5));
  const base::Error cut = netbirdSOCKS(kBg, std::stoi(short_reply.Address().substr(10)), "nas", 5000).error();
  EXPECT_TRUE(cut);
  EXPECT_EQ(base::ErrorCode(cut), "");  // the I/O error as it is
  // Type 3 is a name with a length byte: 4 header bytes, 1 for the length, 3 for "nas" and 2 for
  // the port (0x1388 is 5000) make 10. A client must read them all, or the rest would be taken for
  // the start of the HTTP response.
  ScriptedProxy named(std::string("\x05\x00\x00\x03\x03nas\x13\x88", 10));
  base::Result<base::UniqueFd> named_conn = netbirdSOCKS(kBg, std::stoi(named.Address().substr(10)), "nas", 5000);
  EXPECT_TRUE(named_conn.ok()) << named_conn.error().message();
}

}  // namespace
}  // namespace provider
