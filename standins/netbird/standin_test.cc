#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "standins/kit/test_support.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace netbird_standin {
namespace {

using namespace standin_kit;  // the stand-ins' own kit
using namespace std::chrono_literals;

const std::string kManagement = "https://mgmt.example.com:443";
// Has the upper-case UUID form that the default scenario accepts.
const std::string kKey = "9E5C7A1B-3D2F-4A6B-8C0D-1E2F3A4B5C6D";
// Compared with the whole output, so the space before the closing blank line counts.
const std::string kDefaultPrompt =
    "Use this URL to log in:\n\nhttps://login.netbird.io/activate?user_code=PGMX-CJCT \n\n";
const std::string kKeyRefused =
    "Error: login failed: rpc error: code = PermissionDenied desc = invalid setup key\n";

// The stand-in copied once per test run into a directory of its own as `netbird`.
const std::string& Netbird() {
  // Both statics are set up on the first call. The directory comes first because the path is built
  // inside it, and it is destroyed last, at the end of the process.
  static const testing_support::TempDir dir;
  static const std::string path = standin_kit::CopyStandin(dir.path(), "NETBIRD_STANDIN", {"netbird"}) + "/netbird";
  return path;
}

// One client directory as HOME, its daemon and its CLI runs.
class Client : public standin_kit::TestHome {
 public:
  Client() : TestHome("netbird.sock") {
    // The daemon checks this environment; DaemonRefusesAWrongEnvironment spoils one entry at a
    // time. The state directory and the proxy port differ from client to client, so that homes and
    // ports are not mixed up.
    Env().insert(Env().end(), {"USER=Corvane", "NB_STATE_DIR=" + Home(), "NB_USE_NETSTACK_MODE=true",
                               "NB_NETSTACK_SKIP_PROXY=false", "NB_ENABLE_NETSTACK_LOCAL_FORWARDING=true",
                               "NB_SOCKS5_LISTENER_ADDRESS=127.0.0.1",
                               "NB_SOCKS5_LISTENER_PORT=" + std::to_string(SocksPort())});
  }

  const std::string& Config() const { return config_; }
  std::vector<std::string> DaemonArgs() const {
    // The first test drops the last argument to provoke a refusal, so the list must end with one
    // the daemon insists on.
    return {"service",    "run",     "--config",    config_, "--daemon-addr",      "unix://" + Socket(),
            "--log-file", "console", "--log-level", "error", "--disable-profiles", "--disable-networks"};
  }

  // Runs a daemon that is expected to refuse to start.
  ProgramResult RunDaemon(const std::vector<std::string>& args) { return RunIn(netbird_, args, 5s); }
  bool Start() { return StartDaemon(netbird_, DaemonArgs()); }

  std::vector<std::string> Args(const std::vector<std::string>& args) const {
    // The global flags go before the command, so that a test passes just the command and its own
    // flags.
    std::vector<std::string> all{"--daemon-addr", "unix://" + Socket(), "--log-file",
                                 "console",       "--log-level",        "error"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  std::vector<std::string> UpArgs(const std::vector<std::string>& extra = {}) const {
    // The order matters to OlderReleasesAsTheRealClient: a release that lacks several of these
    // flags is expected to name the first one.
    std::vector<std::string> args{"up",
                                  "--management-url",
                                  kManagement,
                                  "--hostname",
                                  "corvane",
                                  "--disable-client-routes",
                                  "--disable-server-routes",
                                  "--disable-dns",
                                  "--disable-ipv6",
                                  "--allow-server-ssh=false",
                                  "--allow-remote-jobs=false",
                                  "--no-browser",
                                  "--wireguard-port=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  ProgramResult Run(const std::vector<std::string>& args) { return RunIn(netbird_, Args(args), 10s); }
  std::unique_ptr<Program> Launch(const std::vector<std::string>& args) { return LaunchIn(netbird_, Args(args)); }
  ProgramResult KeyUp(const std::string& key) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the CLI reads it. The key is written as given, with any spaces or line ends a test puts
    // around it.
    std::ofstream(Home() + "/setup-key") << key;
    return Run(UpArgs({"--setup-key-file", Home() + "/setup-key"}));
  }

  // With exceptions turned off, output that is not JSON makes parse return a discarded value
  // instead of throwing.
  json Status() { return json::parse(Run({"status", "--json"}).out, nullptr, false); }

 private:
  const std::string netbird_ = Netbird();
  const std::string config_ = Home() + "/config.json";
};

TEST(NetBirdStandin, DaemonRefusesAWrongEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> value;  // nullopt: left out
  };
  // Each case leaves out or replaces one variable, except NB_SETUP_KEY, which must not be there at
  // all.
  const Case cases[] = {
      {"USER", std::nullopt},
      {"USER", "root"},
      {"NB_STATE_DIR", "/var/lib/netbird"},
      {"NB_USE_NETSTACK_MODE", std::nullopt},
      {"NB_SOCKS5_LISTENER_PORT", "socks"},
      {"NB_SETUP_KEY", kKey},  // would override the command line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value.value_or("(none)"));
    Client client;
    auto& env = client.Env();
    // Matching on the name with its "=" removes just that variable. The old entry has to go before
    // a new value is added, or the environment would hold the name twice.
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.rfind(c.name + "=", 0) == 0; }),
              env.end());
    if (c.value) env.push_back(c.name + "=" + *c.value);
    const ProgramResult result = client.RunDaemon(client.DaemonArgs());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(c.name), std::string::npos) << result.err;
    // No socket means the daemon gave up before it began to listen.
    EXPECT_FALSE(std::filesystem::exists(client.Socket()));
  }
  // Here the environment is right and one argument is missing, which must end with the same exit
  // code.
  Client client;
  std::vector<std::string> args = client.DaemonArgs();
  args.pop_back();
  EXPECT_EQ(client.RunDaemon(args).exit_code, 2);
}

TEST(NetBirdStandin, SetupKeyUp) {
  struct Case {
    std::string name;
    json scenario;
    std::string refused;   // a key file refused first
    std::string accepted;  // then one accepted
  };
  // In the first case the refused key differs only in its lower-case letters, and the accepted one
  // has a space and a line end around it, which must not count. In the second, kKey has the right
  // form but is refused, because a list in the scenario replaces the check of the form.
  const Case cases[] = {
      {"any upper-case UUID", json::object(), "9e5c7a1b-3d2f-4a6b-8c0d-1e2f3a4b5c6d", " " + kKey + "\n"},
      {"the keys of the scenario", {{"setupKeys", {"nb-key-1"}}}, kKey, "nb-key-1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    client.Scenario(c.scenario);
    ASSERT_TRUE(client.Start());
    ProgramResult up = client.KeyUp(c.refused);
    EXPECT_EQ(up.exit_code, 1);
    EXPECT_EQ(up.out, "");
    EXPECT_EQ(up.err, kKeyRefused);
    // The refused key must leave the peer logged out, without address or name; the same daemon
    // then has to accept the good key.
    json status = client.Status();
    EXPECT_EQ(status["daemonStatus"], "NeedsLogin");
    EXPECT_EQ(status["management"]["connected"], false);
    EXPECT_EQ(status["netbirdIp"], "");
    EXPECT_EQ(status["fqdn"], "");

    up = client.KeyUp(c.accepted);
    EXPECT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(up.out, "Connected\n");
    const ProgramResult shown = client.Run({"status", "--json"});
    EXPECT_EQ(shown.exit_code, 0);
    // Compared as text, not as parsed JSON, so the order of the keys and the lack of spaces are
    // checked too. The total is 1 though no peer is listed, because it is at least the number
    // connected.
    EXPECT_EQ(
        shown.out,
        R"({"peers":{"total":1,"connected":1,"details":[]},"cliVersion":"0.78.0","daemonVersion":"0.78.0",)"
        R"("daemonStatus":"Connected","management":{"url":"https://mgmt.example.com:443","connected":true,"error":""},)"
        R"("signal":{"url":"","connected":true,"error":""},"netbirdIp":"100.90.12.5/16",)"
        R"("fqdn":"corvane.netbird.cloud","profileName":"default"})");
  }
}

// The address the listening TCP socket on `port` is bound to, as /proc/net/tcp writes it
// (hexadecimal, "0100007F" for 127.0.0.1), or empty when nothing listens there.
std::string ListeningAddress(int port) {
  std::ifstream tcp("/proc/net/tcp");
  char want[8];
  // The file writes ports as four hexadecimal digits: 1080 becomes ":0438", five characters, which
  // is the length cut off below.
  std::snprintf(want, sizeof(want), ":%04X", port);
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is a listening socket. From "0100007F:0438" the last five characters are compared
    // and removed, which leaves "0100007F"; the bytes stand reversed on a little-endian host.
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) return local.substr(0, local.size() - 5);
  }
  return "";
}

// Releases as the reference lists them: what each refuses, and where its proxy listens.
TEST(NetBirdStandin, OlderReleasesAsTheRealClient) {
  // The versions sit around the changes: 0.74.6 and 0.74.7 lie on either side of the proxy's move
  // to loopback. 0.70.0 lacks both --disable-ipv6 and --allow-remote-jobs, and `up` must name the
  // first, as it comes earlier in UpArgs.
  struct Case {
    std::string version;
    bool daemon_starts;
    std::string up_refuses;  // the flag `up` names as unknown; empty: accepted
    std::string proxy;       // where the proxy listens
  } cases[] = {
      {"0.68.2", false, "", ""},
      {"0.70.0", true, "--disable-ipv6", "00000000"},
      {"0.74.6", true, "--allow-remote-jobs", "00000000"},
      {"0.74.7", true, "--allow-remote-jobs", "0100007F"},
      {"0.78.0", true, "", "0100007F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Client client;
    client.Scenario({{"version", c.version}});
    if (!c.daemon_starts) {
      const ProgramResult refused = client.RunDaemon(client.DaemonArgs());
      EXPECT_NE(refused.exit_code, 0);
      EXPECT_NE(refused.err.find("Error: unknown flag: --disable-networks"), std::string::npos) << refused.err;
      // No daemon is running in this case, so there is nothing to log in to or stop.
      continue;
    }
    ASSERT_TRUE(client.Start());
    EXPECT_EQ(ListeningAddress(client.SocksPort()), c.proxy);
    const ProgramResult up = client.KeyUp("6C2D6E0A-1B2C-4D3E-8F90-ABCDEF012345");
    if (c.up_refuses.empty()) {
      EXPECT_EQ(up.exit_code, 0) << up.err;
    } else {
      EXPECT_EQ(up.exit_code, 1);
      // rfind from position 0 returns 0 only if the text starts with this line; the usage text
      // after it is left unchecked.
      EXPECT_EQ(up.err.rfind("Error: unknown flag: " + c.up_refuses + "\n", 0), 0u) << up.err;
    }
    EXPECT_EQ(client.Stop().exit_code, 0);
  }
}

TEST(NetBirdStandin, EveryRunIsLogged) {
  Client client;
  ASSERT_TRUE(client.Start());
  EXPECT_EQ(client.KeyUp(kKey).exit_code, 0);
  std::ifstream log(client.Home() + "/standin-runs.log");
  std::string line;
  // The runs are logged in the order they started: the daemon's line comes first, then that of the
  // `up`.
  ASSERT_TRUE(std::getline(log, line));
  json run = json::parse(line);
  EXPECT_EQ(run["args"], json(client.DaemonArgs()));
  // Sorted on both sides, because the order of the variables does not matter.
  EXPECT_EQ(testing_support::SortedEnv(run["env"]), testing_support::SortedEnv(client.Env()));
  ASSERT_TRUE(std::getline(log, line));
  run = json::parse(line);
  EXPECT_EQ(run["args"],
            json(client.Args(client.UpArgs({"--setup-key-file", client.Home() + "/setup-key"}))));
}

TEST(NetBirdStandin, InteractiveUpShowsTheURLUntilCompleted) {
  struct Case {
    std::string name;
    json scenario;
    std::string url_body;  // for /test/url; empty: none
    std::string prompt;
  };
  // The second case keeps the peer connecting for 1000 ms, so that the state between login and
  // connection can be seen below. The third changes the URL in a running daemon instead of in the
  // scenario.
  const Case cases[] = {
      {"code in the URL", json::object(), "", kDefaultPrompt},
      {"code phrase",
       {{"loginURL", "https://login.netbird.io/activate"}, {"codePhrase", true}, {"connectingMs", 1000}},
       "",
       "Use this URL to log in:\n\nhttps://login.netbird.io/activate and enter the code PGMX-CJCT to "
       "authenticate.\n\n"},
      {"URL set by the test", json::object(), R"({"url":"https://idp.example.com/device","codePhrase":true})",
       "Use this URL to log in:\n\nhttps://idp.example.com/device and enter the code PGMX-CJCT to "
       "authenticate.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    client.Scenario(c.scenario);
    ASSERT_TRUE(client.Start());
    if (!c.url_body.empty()) {
      EXPECT_EQ(client.Post("/test/url", c.url_body), 200);
    }
    auto up = client.Launch(client.UpArgs());
    // The prompt shows that the login is pending; completing it any earlier would be refused, as
    // there would be no login in progress.
    ASSERT_TRUE(Eventually([&] { return testing_support::ReadFile(up->out_path()) == c.prompt; }))
        << testing_support::ReadFile(up->out_path());

    EXPECT_EQ(client.Post("/test/complete"), 200);
    const ProgramResult result = up->Wait(5s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // `up` reports "Connected" once the login is done, even if the peer is still connecting.
    EXPECT_EQ(result.out, c.prompt + "Connected\n");
    if (c.scenario.contains("connectingMs")) {
      const json status = client.Status();
      EXPECT_EQ(status["daemonStatus"], "Connecting");
      // While connecting the address is already shown, but the management link is not yet up.
      EXPECT_EQ(status["netbirdIp"], "100.90.12.5/16");
      EXPECT_EQ(status["management"]["connected"], false);
    }
    EXPECT_TRUE(Eventually([&] { return client.Status()["daemonStatus"] == "Connected"; }));
    // Without a key, a second `up` for the same server finds the peer logged in and opens no new
    // login.
    EXPECT_EQ(client.Run(client.UpArgs()).out, "Already connected\n");
  }
}

TEST(NetBirdStandin, DeniedLoginPrintsTheLines) {
  struct Case {
    std::string body;
    std::string err;
  };
  // An empty body makes the daemon use its default denial; given lines are printed as they are,
  // one to a line.
  const Case cases[] = {
      {"", "Error: login failed: rpc error: code = PermissionDenied desc = user denied\n"},
      {R"({"lines":["Error: login failed: expired token","try again later"]})",
       "Error: login failed: expired token\ntry again later\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Client client;
    ASSERT_TRUE(client.Start());
    auto up = client.Launch(client.UpArgs());
    ASSERT_TRUE(Eventually([&] { return testing_support::ReadFile(up->out_path()) == kDefaultPrompt; }));
    EXPECT_EQ(client.Post("/test/deny", c.body), 200);
    const ProgramResult result = up->Wait(5s);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, kDefaultPrompt);
    EXPECT_EQ(result.err, c.err);
    const json status = client.Status();
    EXPECT_EQ(status["daemonStatus"], "LoginFailed");
    EXPECT_EQ(status["fqdn"], "");
  }
}

TEST(NetBirdStandin, RestartRestoresThePeerUntilTheSessionExpires) {
  Client client;
  ASSERT_TRUE(client.Start());
  ASSERT_EQ(client.KeyUp(kKey).exit_code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(client.Config().c_str(), &st), 0);
  // The config must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json config = json::parse(testing_support::ReadFile(client.Config()));
  EXPECT_EQ(config["loggedIn"], true);
  EXPECT_EQ(config["managementURL"], kManagement);

  EXPECT_EQ(client.Stop().exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(client.Socket()));
  ASSERT_TRUE(client.Start());
  // The scenario connects without delay, so the restored peer is Connected at the first status
  // after the restart.
  EXPECT_EQ(client.Status()["daemonStatus"], "Connected");

  EXPECT_EQ(client.Post("/test/expire"), 200);
  json status = client.Status();
  EXPECT_EQ(status["daemonStatus"], "SessionExpired");
  EXPECT_EQ(status["netbirdIp"], "");
  EXPECT_EQ(json::parse(testing_support::ReadFile(client.Config()))["loggedIn"], false);

  // A waiting `up` ends with SIGTERM; a crash ends it too and leaves the socket behind.
  auto up = client.Launch(client.UpArgs());
  // Waiting for the prompt makes sure `up` has got as far as its login before the signal arrives.
  ASSERT_TRUE(Eventually([&] { return testing_support::ReadFile(up->out_path()) == kDefaultPrompt; }));
  ::kill(up->pid(), SIGTERM);
  EXPECT_EQ(up->Wait(5s).exit_code, 1);
  up = client.Launch(client.UpArgs());
  ASSERT_TRUE(Eventually([&] { return testing_support::ReadFile(up->out_path()) == kDefaultPrompt; }));
  // Opening another login does not change the status, so the expiry still shows while `up` waits.
  EXPECT_EQ(client.Status()["daemonStatus"], "SessionExpired");
  EXPECT_EQ(client.Post("/test/exit"), 200);
  EXPECT_EQ(client.WaitDaemon().exit_code, 1);
  EXPECT_EQ(up->Wait(5s).exit_code, 1);
  // A normal stop removed the socket above; after the crash it stays, and the CLI must fail on it
  // rather than hang.
  EXPECT_TRUE(std::filesystem::exists(client.Socket()));
  EXPECT_EQ(client.Run({"status", "--json"}).exit_code, 1);

  // The daemon has to start in spite of the socket left behind. The config records only that the
  // peer is logged out, not why, so SessionExpired becomes NeedsLogin.
  ASSERT_TRUE(client.Start());
  EXPECT_EQ(client.Status()["daemonStatus"], "NeedsLogin");
}

// A SOCKS5 address as sent on the wire: type 1 for IPv4, then the four bytes, 0x64 = 100, 0x5a =
// 90, 0x0c = 12 and 5.
const std::string kOwnIP("\x01\x64\x5a\x0c\x05", 5);  // 100.90.12.5

TEST(NetBirdStandin, SocksReachesLocalServicesThroughTheOwnAddress) {
  LocalService service;
  Client client;
  ASSERT_TRUE(client.Start());
  std::string reply;
  // Before the login even the peer's own address must be refused, since the proxy answers for it
  // only while connected.
  Socks(client.SocksPort(), kNoAuth, kOwnIP, service.Port(), reply);
  EXPECT_EQ(reply, kRefused);  // not logged in yet
  ASSERT_EQ(client.KeyUp(kKey).exit_code, 0);

  // The address and the name must both lead to the service, and the case of the letters in the
  // name must not matter.
  for (const std::string& address :
       {kOwnIP, Domain("corvane.netbird.cloud"), Domain("Corvane.NetBird.Cloud")}) {
    SCOPED_TRACE(address);
    base::UniqueFd conn = Socks(client.SocksPort(), kNoAuth, address, service.Port(), reply);
    ASSERT_EQ(reply, kSucceeded);
    const std::string request = "GET / HTTP/1.1\r\nHost: corvane.netbird.cloud\r\n\r\n";
    ::send(conn.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char buf[4096];
    // Reads until the other side closes. The service's end has to pass through the proxy as a
    // half-close, or this loop would not finish.
    for (ssize_t n; (n = ::recv(conn.Get(), buf, sizeof(buf), 0)) > 0;)
      response.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nhello from nas");
  }

  // One above the peer's address and in the same /16 network: being in the network is not enough,
  // the address must be the peer's own.
  const std::string other_ip("\x01\x64\x5a\x0c\x06", 5);  // 100.90.12.6
  for (const std::string& address : {other_ip, Domain("example.com"), Domain("peer.netbird.cloud")}) {
    SCOPED_TRACE(address);
    Socks(client.SocksPort(), kNoAuth, address, service.Port(), reply);
    EXPECT_EQ(reply, kRefused);
  }
  // Offers only method 2, user name and password. The reply 0xff means that no offered method is
  // acceptable, and it comes before any address is looked at.
  Socks(client.SocksPort(), std::string("\x02", 1), kOwnIP, service.Port(), reply);
  EXPECT_EQ(reply, std::string("\x05\xff", 2));
}

}  // namespace
}  // namespace netbird_standin
