/*
 * Drives the built programs from outside: a test gives a node its own home, starts the daemon,
 * runs the CLI against its socket, and checks exit codes, printed text and JSON documents. A
 * scenario is written before the daemon starts; posts to /test paths then play the administrator
 * or change the node while it runs. Commands that end by themselves go through Run, while those
 * that wait are launched and their effect on the daemon is polled with Eventually. The last test
 * sends real traffic through the SOCKS port to local services, plain and over TLS.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "standins/kit/test_support.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace tailscale_standin {
namespace {

using namespace standin_kit;  // the stand-ins' own kit
using namespace std::chrono_literals;

// Has to match the scenario's default dnsName without its trailing dot, as no test here sets
// another.
const std::string kName = "corvane.tail1234.ts.net";
// Names no key, so on its own this is an interactive login; Node::Up appends further flags after
// these.
const std::string kUp[] = {"up", "--json", "--accept-dns=false", "--accept-routes=false", "--hostname=corvane"};
// Compared byte for byte, indentation included: two spaces here, but tabs in the document that
// shows the login URL.
const std::string kRunning = "{\n  \"BackendState\": \"Running\"\n}\n";

// The test authority and a server certificate for 127.0.0.1, made once per test run.
const std::string& PKI() {
  // Runs on the first call only. The directory object is never deleted, so the returned path and
  // the files last until the process ends.
  static testing_support::TempDir* dir = [] {
    auto* d = new testing_support::TempDir();
    const char* script = std::getenv("FEED_PKI");
    // The script gets the directory as its argument and has to leave ca.pem, ca.key, server.pem
    // and server.key there. Without it the whole run aborts, not just one test.
    if (script == nullptr || std::system(("sh " + std::string(script) + " " + d->path()).c_str()) != 0) std::abort();
    return d;
  }();
  return dir->path();
}

// One node: a home with the binary as `tailscale` and `tailscaled`, its daemon and its CLI runs.
class Node : public standin_kit::TestHome {
 public:
  // node.h declares another Node in the enclosing namespace, so including it here would make the
  // name ambiguous.
  Node() : TestHome("tailscaled.sock") { standin_kit::CopyStandin(Dir(), "TAILSCALE_STANDIN", {"tailscale", "tailscaled"}); }

  // The state file is in the home, so it outlives one daemon run; the restart tests depend on
  // that.
  std::vector<std::string> DaemonArgs() const {
    return {"--tun=userspace-networking", "--socket=" + Socket(), "--state=" + Home() + "/tailscaled.state",
            "--statedir=" + Home() + "/state", "--port=0", "--socks5-server=127.0.0.1:" + std::to_string(SocksPort())};
  }

  // Can be called again once the daemon has ended; the new run finds the same home and state file.
  bool Start() { return StartDaemon(Dir() + "/tailscaled", DaemonArgs()); }

  std::vector<std::string> Args(const std::vector<std::string>& args) const {
    // The socket flag goes before the subcommand, where the CLI expects it.
    std::vector<std::string> all{"--socket=" + Socket()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // For commands that end by themselves. One that keeps waiting, such as a foreground serve, needs
  // Launch, whose Program can be signalled and waited for.
  ProgramResult Run(const std::vector<std::string>& args) { return RunIn(Dir() + "/tailscale", Args(args), 10s); }
  std::unique_ptr<Program> Launch(const std::vector<std::string>& args) { return LaunchIn(Dir() + "/tailscale", Args(args)); }
  ProgramResult Up(std::vector<std::string> extra) {
    std::vector<std::string> args(std::begin(kUp), std::end(kUp));
    // Extra flags come last so that they can override the defaults: "--accept-routes=true" follows
    // "--accept-routes=false" from kUp and has to win.
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  // An `up` with an accepted key.
  bool LogIn() {
    // The temporary stream closes at the end of the statement, so the key is on disk before `up`
    // reads it. Its prefix is what the default scenario accepts.
    std::ofstream(Home() + "/key") << "tskey-auth-0001\n";
    return Up({"--auth-key=file:" + Home() + "/key"}).exit_code == 0;
  }

  // Asks the daemon over its socket without running the CLI, so polling adds no entries to the run
  // log that the first test reads.
  json Status() {
    const auto answer = testing_support::RawRequest(Socket(), "GET", "/status", "");
    return json::parse(answer.body, nullptr, false);
  }
  // Goes through the CLI, so its printing is tested too. Output that does not parse gives a
  // discarded value, for which contains() is false, so a poll on that simply tries again.
  json ServeStatus() { return json::parse(Run({"serve", "status", "--json"}).out, nullptr, false); }
};

// Follows a login from a fresh node to "Running": the status before, the URL shown while `up`
// waits, the approval, the status after, and the record of both program runs.
TEST(TailscaleStandin, InteractiveLoginShowsTheURLThenRuns) {
  Node node;
  ASSERT_TRUE(node.Start());
  // Kept as raw text because the last byte is checked below, which parsing would lose.
  const std::string before = testing_support::RawRequest(node.Socket(), "GET", "/status", "").body;
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), '}');  // no trailing newline
  json status = json::parse(before);
  EXPECT_EQ(status["BackendState"], "NeedsLogin");
  EXPECT_EQ(status["AuthURL"], "");
  // A node that never logged in reports null here, not an empty list or object.
  EXPECT_TRUE(status["TailscaleIPs"].is_null());
  EXPECT_TRUE(status["CurrentTailnet"].is_null());

  // The scenario sets no loginURL, so the daemon derives this one from the default login server.
  const std::string url = "https://login.tailscale.com/a/0123456789abcdef";
  // Launched rather than run, because without a key `up` waits for the approval posted below.
  auto up = node.Launch(std::vector<std::string>(std::begin(kUp), std::end(kUp)));
  ASSERT_TRUE(Eventually([&] { return node.Status()["AuthURL"] == url; }));
  // Approved only once `up` has shown the URL, as a person reading it would.
  ASSERT_TRUE(Eventually([&] { return testing_support::ReadFile(up->out_path()).find(url) != std::string::npos; }));
  EXPECT_EQ(node.Post("/test/approve"), 200);
  const ProgramResult result = up->Wait(5s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Two JSON documents follow each other on stdout, the URL first and the final state second, so
  // the output is compared as text instead of being parsed as one value.
  EXPECT_EQ(result.out, "{\n\t\"AuthURL\": \"" + url +
                            "\",\n\t\"QR\": \"data:image/png;base64,AAAA\",\n\t\"BackendState\": \"NeedsLogin\"\n}\n" +
                            kRunning);

  status = node.Status();
  EXPECT_EQ(status["BackendState"], "Running");
  EXPECT_EQ(status["Self"]["DNSName"], kName + ".");
  EXPECT_EQ(status["TailscaleIPs"], json({"100.101.102.103", "fd7a:115c:a1e0::9001:6667"}));
  // The suffix is the DNS name without its first label: "corvane.tail1234.ts.net" gives
  // "tail1234.ts.net".
  EXPECT_EQ(status["CurrentTailnet"],
            json({{"Name", "alice@example.com"}, {"MagicDNSSuffix", "tail1234.ts.net"}, {"MagicDNSEnabled", true}}));
  // Certificate domains carry no trailing dot, unlike DNSName above.
  EXPECT_EQ(status["CertDomains"], json({kName}));

  // Every run is on record with its arguments and environment, the daemon's first.
  std::ifstream log(node.Home() + "/standin-runs.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  const json run = json::parse(line);
  EXPECT_EQ(run["program"], "tailscaled");
  EXPECT_EQ(run["args"], json(node.DaemonArgs()));
  EXPECT_NE(std::find(run["env"].begin(), run["env"].end(), "HOME=" + node.Home()), run["env"].end());
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_EQ(json::parse(line)["program"], "tailscale");
  EXPECT_EQ(json::parse(line)["args"], json(node.Args(std::vector<std::string>(std::begin(kUp), std::end(kUp)))));
}

// Each case gets a fresh node, so no login or scenario carries over from the case before.
TEST(TailscaleStandin, UpOutcomes) {
  struct Case {
    std::string name;
    json scenario;
    std::string key;  // empty: no --auth-key
    std::vector<std::string> extra;
    int exit_code;
    std::string out;
    std::string err;  // the start of stderr
  };
  // By default a key is judged by its prefix, so "abc" is refused. With authKeys set to "k1", the
  // file content " k1\n" is accepted, so white space around the key must be dropped. A login that
  // still needs machine approval exits 0, because the login itself succeeded.
  const Case cases[] = {
      {"accepted key", json::object(), "tskey-abc\n", {}, 0, kRunning, ""},
      {"refused key", json::object(), "abc", {}, 1, "", "backend error: invalid key"},
      {"key of the scenario", {{"authKeys", {"k1"}}}, " k1\n", {}, 0, kRunning, ""},
      {"machine approval", {{"machineApproval", true}}, "tskey-abc", {}, 0, "{\n  \"BackendState\": \"NeedsMachineAuth\"\n}\n", ""},
      {"accept routes", json::object(), "tskey-abc", {"--accept-routes=true"}, 1, "",
       "--accept-routes is not supported on Synology; see https://github.com/tailscale/tailscale/issues/1995\n"},
      {"unknown flag", json::object(), "tskey-abc", {"--ssh"}, 2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    // Has to come before Start, since the node keeps the scenario it was started with.
    node.Scenario(c.scenario);
    ASSERT_TRUE(node.Start());
    std::vector<std::string> extra = c.extra;
    std::ofstream(node.Home() + "/key") << c.key;
    extra.push_back("--auth-key=file:" + node.Home() + "/key");
    const ProgramResult result = node.Up(extra);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, c.out);
    // Compares only as many characters as the case gives, so an empty err accepts whatever stderr
    // holds.
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err);
  }
}

// A login on a server other than the default binds later `up` runs to name that server; leaving it
// out is refused and changes nothing, while naming a different one starts a new login.
TEST(TailscaleStandin, NonDefaultLoginServerMustBeNamedAgain) {
  Node node;
  ASSERT_TRUE(node.Start());
  std::ofstream(node.Home() + "/key") << "tskey-abc";
  const std::string key = "--auth-key=file:" + node.Home() + "/key";
  EXPECT_EQ(node.Up({"--login-server=https://hs.example.com", key}).exit_code, 0);

  const ProgramResult again = node.Up({key});
  EXPECT_EQ(again.exit_code, 1);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(again.err.rfind("Error: changing settings via 'tailscale up' requires mentioning all\nnon-default flags.", 0), 0u)
      << again.err;
  EXPECT_EQ(node.Status()["BackendState"], "Running");

  // Naming another server logs out of the old one; its login URL is on that server.
  auto up = node.Launch({"up", "--json", "--hostname=corvane", "--login-server=https://other.example.com"});
  EXPECT_TRUE(Eventually([&] {
    // Both fields are taken from one answer, so the old state and the new URL cannot be mixed from
    // two requests.
    const json status = node.Status();
    return status["BackendState"] == "NeedsLogin" && status["AuthURL"] == "https://other.example.com/a/0123456789abcdef";
  }));
}

// Three daemon runs share one state file: the login survives an orderly stop, and its expiry
// survives an abrupt exit.
TEST(TailscaleStandin, RestartKeepsTheLoginUntilItExpires) {
  Node node;
  ASSERT_TRUE(node.Start());
  ASSERT_TRUE(node.LogIn());
  EXPECT_EQ(node.Stop().exit_code, 0);
  // An orderly stop removes the socket; the abrupt exit further down leaves it in place.
  EXPECT_FALSE(std::filesystem::exists(node.Socket()));
  ASSERT_TRUE(node.Start());
  EXPECT_EQ(node.Status()["BackendState"], "Running");

  EXPECT_EQ(node.Post("/test/expire"), 200);
  json status = node.Status();
  EXPECT_EQ(status["BackendState"], "NeedsLogin");
  EXPECT_EQ(status["AuthURL"], "");
  // The expiry must already be in the file at this point, because the daemon is next made to exit
  // without an orderly stop.
  EXPECT_EQ(json::parse(testing_support::ReadFile(node.Home() + "/tailscaled.state"))["expired"], true);

  // A crash leaves the socket behind; the next start replaces it and is still logged out.
  EXPECT_EQ(node.Post("/test/exit"), 200);
  // Exit code 1 tells this end from the orderly stop, which gives 0.
  EXPECT_EQ(node.WaitDaemon().exit_code, 1);
  EXPECT_TRUE(std::filesystem::exists(node.Socket()));
  ASSERT_TRUE(node.Start());
  EXPECT_EQ(node.Status()["BackendState"], "NeedsLogin");
}

// A serve entry lives as long as the command that registered it, and the command in turn cannot
// outlive the daemon. Between those two checks come the requests that must be refused.
TEST(TailscaleStandin, ForegroundServeLastsWhileItRuns) {
  Node node;
  ASSERT_TRUE(node.Start());
  ASSERT_TRUE(node.LogIn());
  auto serve = node.Launch({"serve", "--yes", "--http=8080", "http://127.0.0.1:5000"});
  json config;
  // The assignment inside the condition keeps the very document that passed, so the checks below
  // need no second request.
  ASSERT_TRUE(Eventually([&] { return (config = node.ServeStatus()).contains("Foreground"); }));
  ASSERT_EQ(config["Foreground"].size(), 1u);
  // The ID is made by the daemon, so it is read from the document; only its length is fixed.
  const std::string id = config["Foreground"].begin().key();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(config["Foreground"][id],
            json::parse(R"({"TCP":{"8080":{"HTTP":true}},"Web":{")" + kName +
                        R"(:8080":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:5000"}}}}})"));

  EXPECT_EQ(node.Post("/test/certs", R"({"on":false})"), 200);
  // The first serve is still running here, which is what makes port 8080 taken.
  const std::vector<std::string> refused[] = {
      {"serve", "--https=8443", "http://127.0.0.1:5000"},          // no --yes
      {"serve", "--yes", "--http=8080", "http://127.0.0.1:5001"},  // port taken
      {"serve", "--yes", "--https=443", "http://127.0.0.1:5000"},  // certificates off
      {"funnel", "--yes", "--https=443", "http://127.0.0.1:5000"},
  };
  for (const auto& args : refused) EXPECT_EQ(node.Run(args).exit_code, 1) << args[2];
  EXPECT_EQ(node.Post("/test/certs", R"({"on":true})"), 200);
  // Certificates are on again, so this refusal cannot be due to them.
  EXPECT_EQ(node.Run({"funnel", "--yes", "--https=8080", "http://127.0.0.1:5000"}).exit_code, 1);

  ::kill(serve->pid(), SIGTERM);
  // A signal is the normal way to end a serve, hence exit code 0; its entry must be gone by the
  // next status.
  EXPECT_EQ(serve->Wait(5s).exit_code, 0);
  EXPECT_EQ(node.Run({"serve", "status", "--json"}).out, "{}\n");

  // A funnel allows itself; it ends when the daemon goes away.
  auto funnel = node.Launch({"funnel", "--yes", "--https=443", "http://127.0.0.1:5000"});
  ASSERT_TRUE(Eventually([&] { return (config = node.ServeStatus()).contains("Foreground"); }));
  // A reference into config, so config must not be assigned again while entry is in use.
  const json& entry = config["Foreground"].begin().value();
  EXPECT_EQ(entry["TCP"], json::parse(R"({"443":{"HTTPS":true}})"));
  EXPECT_EQ(entry["AllowFunnel"], json({{kName + ":443", true}}));
  EXPECT_EQ(node.Stop().exit_code, 0);
  // Losing the daemon is a failure for the command, unlike the signal above.
  EXPECT_EQ(funnel->Wait(5s).exit_code, 1);
}

TEST(TailscaleStandin, StatusListsALargeTailnetUnlessToldNot) {
  Node node;
  // The daemon makes up these peers from the two counts: 80 in all, 30 of them online.
  node.Scenario({{"peerCount", 80}, {"peerCountOnline", 30}});
  ASSERT_TRUE(node.Start());
  ASSERT_TRUE(node.LogIn());
  const ProgramResult all = node.Run({"status", "--json"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // As large as a real client's listing of so many devices, and indented as it is.
  EXPECT_GT(all.out.size(), 65536u);
  // Checked on the text because parsing would lose both the indentation and the place of "Version"
  // as the first key.
  EXPECT_EQ(all.out.rfind("{\n  \"Version\"", 0), 0u);
  const json doc = json::parse(all.out);
  ASSERT_EQ(doc["Peer"].size(), 80u);
  int online = 0;
  for (const auto& [key, peer] : doc["Peer"].items()) online += peer["Online"].get<bool>() ? 1 : 0;
  EXPECT_EQ(online, 30);
  // Both orders of the flags must work.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--json", "--peers=false"},
                                               std::vector<std::string>{"status", "--peers=false", "--json"}}) {
    const ProgramResult bare = node.Run(args);
    ASSERT_EQ(bare.exit_code, 0) << bare.err;
    EXPECT_LT(bare.out.size(), 4096u);
    // operator[] yields null for a missing key too, so this holds whether "Peer" is null or left
    // out.
    EXPECT_TRUE(json::parse(bare.out)["Peer"].is_null());
  }
  // An unknown flag is a usage error with exit code 2, as it is for `up`.
  EXPECT_EQ(node.Run({"status", "--json", "--peerz"}).exit_code, 2);
}

TEST(TailscaleStandin, ServePrintsWhereToTurnAFeatureOn) {
  Node node;
  // "serve" covers only HTTPS serve, which is why the plain HTTP serve below still works with both
  // features off.
  node.Scenario({{"featuresOff", {"funnel", "serve"}}});
  ASSERT_TRUE(node.Start());
  ASSERT_TRUE(node.LogIn());
  // Without waiting, the client prints the control server's text and link, then exits 0.
  const ProgramResult funnel = node.Run({"funnel", "--yes", "--https=443", "http://127.0.0.1:5000"});
  EXPECT_EQ(funnel.exit_code, 0) << funnel.err;
  // The expected text stops at "node=n", so the test does not depend on the rest of the node's ID.
  EXPECT_NE(funnel.out.find("\nFunnel is not enabled on your tailnet.\nTo enable, visit:\n\n         "
                            "https://login.tailscale.com/f/funnel?node=n"),
            std::string::npos)
      << funnel.out;
  // Exit code 0 does not mean that anything is served: no entry was registered.
  EXPECT_EQ(node.ServeStatus(), json::object());
  // Plain HTTP serve asks for nothing.
  auto plain = node.Launch({"serve", "--yes", "--http=80", "http://127.0.0.1:5000"});
  ASSERT_TRUE(Eventually([&] { return node.ServeStatus().contains("Foreground"); }));
  ::kill(plain->pid(), SIGTERM);
  EXPECT_EQ(plain->Wait(5s).exit_code, 0);

  // Told to wait, it waits until the feature is turned on, then serves.
  node.Stop();
  node.Scenario({{"featuresOff", {"serve"}}, {"featureWait", true}});
  // No second login is needed, as the state file from the first run still holds it.
  ASSERT_TRUE(node.Start());
  auto serve = node.Launch({"serve", "--yes", "--https=443", "http://127.0.0.1:5000"});
  // Nothing is supposed to happen here, so there is no event to poll for; the pause gives an entry
  // registered too early time to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(node.ServeStatus(), json::object());
  EXPECT_EQ(node.Post("/test/enable-feature", R"({"feature":"serve"})"), 200);
  ASSERT_TRUE(Eventually([&] { return node.ServeStatus().contains("Foreground"); }));
  // Turning on a feature that is already on is a conflict.
  EXPECT_EQ(node.Post("/test/enable-feature", R"({"feature":"serve"})"), 409);
  ::kill(serve->pid(), SIGTERM);
  const ProgramResult served = serve->Wait(5s);
  EXPECT_EQ(served.exit_code, 0);
  EXPECT_NE(served.out.find("https://login.tailscale.com/f/serve?node=n"), std::string::npos) << served.out;
  EXPECT_NE(served.out.find("Success."), std::string::npos) << served.out;
}


// Checks the whole path of a connection: SOCKS request, TLS with the node's certificate, relay to
// the local service, and the answer back. Afterwards come the targets and the greeting that the
// proxy must refuse.
TEST(TailscaleStandin, SocksReachesTheServedServicesOnly) {
  // Declared before over_tls, which gets a bare pointer to it, so that it is destroyed after that
  // service.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> local_tls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(local_tls.get(), (PKI() + "/server.pem").c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(local_tls.get(), (PKI() + "/server.key").c_str(), SSL_FILETYPE_PEM), 1);
  LocalService plain;
  LocalService over_tls(local_tls.get());

  Node node;
  // The node signs its certificate with the test authority, so the client below can verify it
  // against ca.pem.
  node.Scenario({{"caCert", PKI() + "/ca.pem"}, {"caKey", PKI() + "/ca.key"}});
  ASSERT_TRUE(node.Start());
  ASSERT_TRUE(node.LogIn());
  struct Case {
    std::string flag;  // --https= or --http=
    int port;
    std::string target;
    std::string status = "200 OK";
  };
  // The local service's certificate comes from the test authority, which the system does not
  // trust: "https://" verifies it as the real daemon does and answers 502; "https+insecure://"
  // does not verify.
  const Case cases[] = {
      {"--https=", 443, "http://127.0.0.1:" + std::to_string(plain.Port())},
      {"--https=", 8443, "https+insecure://127.0.0.1:" + std::to_string(over_tls.Port())},
      {"--https=", 10000, "https://127.0.0.1:" + std::to_string(over_tls.Port()), "502 Bad Gateway"},
      {"--http=", 80, "http://127.0.0.1:" + std::to_string(plain.Port())},
  };
  // Holds the running commands until the test ends, because an entry disappears with its command.
  std::vector<std::unique_ptr<Program>> serves;
  for (const Case& c : cases) serves.push_back(node.Launch({"serve", "--yes", c.flag + std::to_string(c.port), c.target}));
  ASSERT_TRUE(Eventually([&] { return node.ServeStatus()["Foreground"].size() == std::size(cases); }));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + std::to_string(c.port) + " " + c.target);
    std::string reply;
    base::UniqueFd conn = Socks(node.SocksPort(), kNoAuth, Domain(kName), c.port, reply);
    // Succeeds for port 10000 as well: the failed verification shows only later, as an HTTP 502
    // inside the node's TLS.
    ASSERT_EQ(reply, kSucceeded);
    const std::string request = "GET / HTTP/1.1\r\nHost: " + kName + "\r\n\r\n";
    std::string response;
    char buf[4096];
    if (c.flag == "--https=") {
      // The node's certificate is for its name and signed by the test authority.
      std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
      ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), (PKI() + "/ca.pem").c_str(), nullptr), 1);
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
      SSL_set_fd(ssl.get(), conn.Get());
      // Makes the handshake itself fail when the certificate is for another name.
      ASSERT_EQ(SSL_set1_host(ssl.get(), kName.c_str()), 1);
      ASSERT_EQ(SSL_connect(ssl.get()), 1);
      EXPECT_EQ(SSL_get_verify_result(ssl.get()), X509_V_OK);
      ASSERT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
      // Reads until the other end hangs up, so the answer is complete whatever sizes it arrives
      // in.
      for (int n; (n = SSL_read(ssl.get(), buf, sizeof(buf))) > 0;) response.append(buf, static_cast<size_t>(n));
    } else {
      ::send(conn.Get(), request.data(), request.size(), MSG_NOSIGNAL);
      for (ssize_t n; (n = ::recv(conn.Get(), buf, sizeof(buf), 0)) > 0;) response.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(response.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << response;
    if (c.status == "200 OK") {
      // "hello from nas" is 14 characters long. The size check comes first because the subtraction
      // would wrap around on a shorter response.
      EXPECT_TRUE(response.size() >= 14 && response.substr(response.size() - 14) == "hello from nas") << response;
    }
  }

  // The node's address works as its name does; anything not served is refused.
  const std::string ipv4("\x01\x64\x65\x66\x67", 5);  // 100.101.102.103
  std::string reply;
  Socks(node.SocksPort(), kNoAuth, ipv4, 80, reply);
  EXPECT_EQ(reply, kSucceeded);
  // The right host with a port that nothing serves; the next request is the reverse, a served port
  // on a host that is not the node.
  Socks(node.SocksPort(), kNoAuth, Domain(kName), 444, reply);
  EXPECT_EQ(reply, kRefused);
  Socks(node.SocksPort(), kNoAuth, Domain("example.com"), 443, reply);
  EXPECT_EQ(reply, kRefused);
  // Offers only method 2, username and password. The server takes connections without
  // authentication only, so it answers 0xff, no acceptable method.
  Socks(node.SocksPort(), std::string("\x02", 1), Domain(kName), 443, reply);
  EXPECT_EQ(reply, std::string("\x05\xff", 2));
}

}  // namespace
}  // namespace tailscale_standin
