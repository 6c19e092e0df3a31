// The tunnel's rules, and the tunnel running the cloudflared stand-in as a real child process.
#include "cloudflare/tunnel.h"

#include "base/base64.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "connector/client_output.h"
#include "connector/errors.h"
#include "connector/log.h"
#include "connector/private_file.h"
#include "httpd/server.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace cloudflare {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// Checks the pure rules first (tokens, names, output parsing, failure reasons) and then whole
// tunnel runs, each driven by a scenario file and judged by the status it reaches. The fixture
// prepares one configuration, and a test adjusts it before building a Tunnel, which keeps its own
// copy. Start returns once a run is under way, so the outcome is polled from Status, while logs
// left in the child's home show which arguments, environment and number of starts it got. Because
// that home outlives a Tunnel within a test, tests that count runs delete the old records first.
const base::Context kBg = base::Context::Background();

std::string Base64(const std::string& raw) { return base::EncodeBase64(raw); }

// The secret is base64 inside a JSON object that is itself base64, so `secret_bytes` counts the
// decoded secret, not characters of the token. The fields are pasted in unescaped, so arguments
// must not contain quotes or backslashes.
std::string Token(const std::string& account, const std::string& tunnel, size_t secret_bytes) {
  return Base64(R"({"a":")" + account + R"(","t":")" + tunnel + R"(","s":")" + Base64(std::string(secret_bytes, 's')) +
                R"("})");
}
const std::string kAccount(32, 'a');
const std::string kTunnelID = "6c2d6e0a-1b2c-4d3e-8f90-abcdef012345";
// Must stay below kAccount and kTunnelID: globals in one source file are initialised in the order
// of their definition, and this one reads both.
const std::string kToken = Token(kAccount, kTunnelID, 32);

TEST(CloudflareRules, Tokens) {
  // The JSON is 134 bytes (32 for the account, 36 for the tunnel, 44 for the encoded secret, 22
  // for keys and punctuation). That is 2 over a multiple of 3, so its base64 ends in one '=', and
  // dropping it gives the unpadded form that must be refused. Should another length need no
  // padding, the table falls back to "x" so the case still tests a bad token.
  std::string unpadded = Token(kAccount, kTunnelID, 32);
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {
      {kToken, true},
      {Token(std::string(32, '!'), kTunnelID, 40), true},  // an account of any 32 characters
      {Token(kAccount, kTunnelID, 31), false},
      {Token(std::string(31, 'a'), kTunnelID, 32), false},
      {Token(kAccount, "not-a-uuid", 32), false},
      {unpadded == kToken ? "x" : unpadded, false},
      {std::string(4097, 'A'), false},
      {Base64("[]"), false},
      {"", false},
  };
  // An Error is true when it holds a failure, so `!validateToken` means accepted. The same reading
  // applies to every ASSERT_FALSE around an operation below: it asserts success.
  for (const Case& c : cases) EXPECT_EQ(!validateToken(c.token), c.ok) << c.token;
}

TEST(CloudflareRules, NamesAndModes) {
  EXPECT_TRUE(validHostname("nas.example.com"));
  // In order: a single label, two names under Cloudflare's own tunnel domains, upper case (nothing
  // is lowered for the caller), an empty label and no name at all.
  for (const char* bad : {"nas", "nas.cfargotunnel.com", "x.trycloudflare.com", "NAS.example.com", "nas..com", ""}) {
    EXPECT_FALSE(validHostname(bad)) << bad;
  }
  EXPECT_TRUE(quickHost("four-dashed-word-url.trycloudflare.com"));
  EXPECT_FALSE(quickHost("a.b.trycloudflare.com"));
  EXPECT_FALSE(quickHost("trycloudflare.com"));
  struct Case {
    const char *mode, *subdomain;
    std::string token;
    const char *hostname, *code;
  } cases[] = {
      {"quick", "", "", "", ""},
      {"quick", "nas", "", "", "cloudflare_invalid_request"},
      {"domain", "", "", "", ""},
      {"domain", "nas", "", "", ""},
      {"domain", "nas.home", "", "", "cloudflare_invalid_subdomain"},
      {"token", "", kToken, "nas.example.com", ""},
      {"token", "", kToken, "nas.trycloudflare.com", "cloudflare_invalid_hostname"},
      {"token", "", "bad", "nas.example.com", "invalid_cloudflare_token"},
      {"token", "nas", kToken, "nas.example.com", "cloudflare_invalid_request"},
      {"other", "", "", "", "cloudflare_invalid_request"},
  };
  for (const Case& c : cases) {
    // A success has the empty code, so a row with "" as its last field expects the request to be
    // accepted. An unused field that is filled in is an error rather than ignored: a subdomain
    // with "quick" or "token" gives cloudflare_invalid_request.
    EXPECT_EQ(base::ErrorCode(Validate(c.mode, c.subdomain, c.token, c.hostname)), c.code) << c.mode << " " << c.subdomain;
  }
}

TEST(CloudflareRules, AddressesFromOutputAndMetrics) {
  struct Case {
    std::string line, host;
  } cases[] = {
      {"INF |  https://four-dashed-word-url.trycloudflare.com                                            |",
       "four-dashed-word-url.trycloudflare.com"},
      {"https://a-b.trycloudflare.com/", "a-b.trycloudflare.com"},
      {"\thttps://a-b.trycloudflare.com\t", "a-b.trycloudflare.com"},
      {"https://a-b.trycloudflare.com:443", ""},
      {"https://a-b.trycloudflare.com/path", ""},
      {"https://a-b.trycloudflare.com?x=1", ""},
      {"http://a-b.trycloudflare.com", ""},
      {"https://user@a-b.trycloudflare.com", ""},
      {"https://nas.example.com", ""},
  };
  // The address counts only as a bare https origin standing as its own word: blanks around it and
  // one trailing slash are fine, while a port, path, query, user or plain http yields no host.
  for (const Case& c : cases) EXPECT_EQ(quickHostnameFromOutput(c.line), c.host) << c.line;
  EXPECT_EQ(quickHostnameFromMetrics(R"({"hostname":"a-b.trycloudflare.com"})"), "a-b.trycloudflare.com");
  // The metrics answer is matched strictly: one extra key beside a good hostname is enough to
  // discard it.
  EXPECT_EQ(quickHostnameFromMetrics(R"({"hostname":"a-b.trycloudflare.com","x":1})"), "");
  EXPECT_EQ(quickHostnameFromMetrics(R"({"hostname":""})"), "");

  // Lines beyond 4,096 bytes are dropped whole, even with a good URL at their end.
  lines scanner(quickHostnameFromOutput);
  scanner.Write(std::string(5000, 'x') + " https://long-one.trycloudflare.com\nINF ");
  EXPECT_EQ(scanner.found(), "");
  scanner.Write("https://short-one.trycloudflare.com\n");
  EXPECT_EQ(scanner.found(), "short-one.trycloudflare.com");
  // The first address found stays, so a later line cannot change the tunnel's name during a run.
  scanner.Write("https://later-one.trycloudflare.com\n");
  EXPECT_EQ(scanner.found(), "short-one.trycloudflare.com");
}

// The tunnel with the cloudflared stand-in as its program.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* standin = std::getenv("CLOUDFLARED_STANDIN");
    ASSERT_NE(standin, nullptr);
    fs::create_directories(dir.path() + "/bin");
    fs::copy_file(standin, dir.path() + "/bin/cloudflared");
    fs::permissions(dir.path() + "/bin/cloudflared", fs::perms(0755));
    cfg.Dir = dir.path() + "/cloudflare";
    const std::string program = dir.path() + "/bin/cloudflared";
    cfg.Cloudflared = [program](const base::Context&) -> base::Result<std::string> { return program; };
    cfg.DSMPort = [](const base::Context&) -> base::Result<int> { return 5000; };
    cfg.Poll = 50ms;
    cfg.SteadyPoll = 50ms;
    cfg.AddressTimeout = 2s;
    cfg.Restart = {100ms, 400ms, 10s};
  }
  // How many tunnel runs the stand-in saw.
  int Starts() const {
    // The count is kept in the child's home and grows across Tunnel objects. A missing file reads
    // as empty and means no start yet.
    const std::string text = testing_support::ReadFile(cfg.Dir + "/home/standin-tunnel-starts");
    return text.empty() ? 0 : std::stoi(text);
  }
  std::string Runs() const { return testing_support::ReadFile(cfg.Dir + "/home/standin-runs.log"); }
  // Replaces the whole scenario, so options of an earlier one do not linger. Call it before Start,
  // since the child looks for the file in its home. The temporary stream closes at the end of the
  // statement, so the text is on disk by then.
  void Scenario(const std::string& json) {
    fs::create_directories(cfg.Dir + "/home");
    std::ofstream(cfg.Dir + "/home/scenario.json") << json;
  }
  // Samples the status every 20 ms and leaves the newest sample in `last`, also on a timeout, so
  // later checks and failure messages describe the very status that matched instead of racing a
  // new one. A state that lasts less than a sample can be missed, which is why some tests stretch
  // the restart wait to an hour.
  bool Until(Tunnel& t, const std::string& state,
             const std::function<bool(const connector::Status&)>& also = nullptr,
             std::chrono::seconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      last = t.Status();
      if (last.State == state && (!also || also(last))) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing_support::TempDir dir;
  Config cfg;
  connector::Status last;
};

TEST_F(TunnelTest, AQuickTunnelFindsItsAddressAndBecomesReady) {
  struct Case {
    const char* name;
    std::string scenario;
  } cases[] = {
      {"both", R"({"host":"calm-river-blue-stone.trycloudflare.com"})"},
      {"output only", R"({"host":"calm-river-blue-stone.trycloudflare.com","hostInMetrics":false})"},
      {"metrics only", R"({"host":"calm-river-blue-stone.trycloudflare.com","hostInOutput":false})"},
      {"metrics with another key", R"({"host":"calm-river-blue-stone.trycloudflare.com","metricsExtraKey":true})"},
      {"a long line first", R"({"host":"calm-river-blue-stone.trycloudflare.com","longLine":true,"hostInMetrics":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario(c.scenario);
    Tunnel t(cfg);
    ASSERT_FALSE(t.Start(kBg, "quick", "", "", ""));
    ASSERT_TRUE(Until(t, "connected")) << last.State << " " << last.Code;
    EXPECT_EQ(last.Hostname, "calm-river-blue-stone.trycloudflare.com");
    // The last field is DSM's local port, here the 5000 that cfg.DSMPort reports.
    EXPECT_EQ(last.Endpoints,
              (std::vector<connector::Endpoint>{{"https://calm-river-blue-stone.trycloudflare.com", true, 5000}}));
    const std::string runs = testing_support::ReadFile(cfg.Dir + "/home/standin-runs.log");
    // The closing bracket is part of the searched text, so it also pins the URL as the last
    // argument of the logged list.
    EXPECT_NE(runs.find(R"("--url","http://127.0.0.1:5000"])"), std::string::npos) << runs;
    // Every run got PATH and HOME and nothing else.
    std::istringstream lines(runs);
    // Counting the lines keeps the environment check from passing on an empty log, where the loop
    // body would never run.
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      // With exceptions turned off, a line that is not JSON parses to a discarded value, which
      // fails the is_object check below with the line printed instead of throwing out of the test.
      const nlohmann::json run = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(run.is_object() && run.contains("env")) << line;
      EXPECT_EQ(testing_support::SortedEnv(run["env"]),
                testing_support::SortedEnv({"PATH=/usr/bin:/bin", "HOME=" + cfg.Dir + "/home"}))
          << line;
    }
    EXPECT_GT(count, 0);
    // The next case uses the same home. Without this its search and count could be satisfied by
    // the runs of this one.
    fs::remove(cfg.Dir + "/home/standin-runs.log");
  }
}

TEST_F(TunnelTest, RunsThatEndBadly) {
  // An exit is waited out and started again, not a failure.
  {
    Scenario(R"({"exitAfterMs":300})");
    // An hour's wait holds the run in "restart-wait", so polling cannot miss it. Setting the value
    // back below does not touch `t`, which copied the configuration when it was built; it only
    // affects the tunnels that follow.
    cfg.Restart.first = 1h;
    Tunnel t(cfg);
    ASSERT_FALSE(t.Start(kBg, "quick", "", "", ""));
    ASSERT_TRUE(Until(t, "connecting", [](const connector::Status& s) { return s.Phase == "restart-wait"; }));
    EXPECT_EQ(last.Code, "cloudflare_stopped");
    EXPECT_TRUE(last.Endpoints.empty());
    cfg.Restart.first = 100ms;
  }
  // With the address in neither place, the run ends once the 2 s AddressTimeout has passed. Unlike
  // the exit above this ends as "failed" and not in a wait.
  Scenario(R"({"hostInMetrics":false,"hostInOutput":false})");
  {
    Tunnel t(cfg);
    ASSERT_FALSE(t.Start(kBg, "quick", "", "", ""));
    ASSERT_TRUE(Until(t, "failed")) << last.State;
    EXPECT_EQ(last.Code, "cloudflare_quick_address_unavailable");
    EXPECT_TRUE(last.Endpoints.empty());
  }
  // Never ready: connecting with its address, for as long as it runs.
  Scenario(R"({"host":"calm-river-blue-stone.trycloudflare.com","neverReady":true})");
  Tunnel t(cfg);
  ASSERT_FALSE(t.Start(kBg, "quick", "", "", ""));
  // Waits up to 50 × 20 ms = 1 s for the name. The hostname is published before the tunnel is
  // ready, so a filled Hostname alone must not be read as connected.
  for (int i = 0; i < 50 && t.Status().Hostname.empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(t.Status().State, "connecting");
  EXPECT_EQ(t.Status().Hostname, "calm-river-blue-stone.trycloudflare.com");
}

// Another process holds the metrics port first and answers as if it were cloudflared: nothing
// it says is believed, because the listener there is not the child's; cloudflared itself ends
// at the taken address, which is why the run waits to start again.
TEST_F(TunnelTest, AMetricsPortTakenByAnotherIsNeverBelieved) {
  // Port 0 lets the system pick a free port, and the impostor listens on it before the tunnel
  // starts, so cloudflared is certain to find it taken.
  int port = 0;
  base::Result<base::UniqueFd> listener = httpd::ListenLoopback(0, &port);
  ASSERT_TRUE(listener.ok());
  // Answers 200 to every path, so a readiness probe would succeed too. Only the check of who owns
  // the listener keeps the run from becoming connected under the false name.
  httpd::Server impostor([](httpd::Request& req) {
    httpd::Reply r = httpd::PlainText(boost::beast::http::status::ok, "");
    if (req.header.target() == "/quicktunnel") r.response.body() = R"({"hostname":"evil-host.trycloudflare.com"})";
    return r;
  });
  ASSERT_FALSE(impostor.Serve(std::move(*listener)));
  cfg.MetricsAddr = [port]() -> base::Result<std::string> { return "127.0.0.1:" + std::to_string(port); };
  Scenario(R"({"host":"calm-river-blue-stone.trycloudflare.com"})");
  Tunnel t(cfg);
  ASSERT_FALSE(t.Start(kBg, "quick", "", "", ""));
  // Samples for 40 × 25 ms = 1 s, which spans several restarts at these back-off times, so the
  // false name must not show up in a later attempt either.
  for (int i = 0; i < 40; ++i) {
    const connector::Status s = t.Status();
    EXPECT_NE(s.Hostname, "evil-host.trycloudflare.com");
    EXPECT_NE(s.State, "connected");
    std::this_thread::sleep_for(25ms);
  }
  // Every restart is given the same taken address and ends the same way, so the wait keeps coming
  // back and can still be seen after the second of sampling.
  ASSERT_TRUE(Until(t, "connecting", [](const connector::Status& s) { return s.Phase == "restart-wait"; }));
  EXPECT_EQ(last.Code, "cloudflare_start_failed");
}

TEST_F(TunnelTest, TokenTunnelsAndTheirFiles) {
  Tunnel t(cfg);
  ASSERT_FALSE(t.Start(kBg, "token", "", kToken, "nas.example.com"));
  ASSERT_TRUE(Until(t, "connected")) << last.State << " " << last.Code;
  EXPECT_EQ(last.KnownLimitation, "cloudflare_remote_config_possible");
  // The local port is 0 because a token tunnel's routes are set at Cloudflare, so there is no DSM
  // port here to report.
  EXPECT_EQ(last.Endpoints, (std::vector<connector::Endpoint>{{"https://nas.example.com", true, 0}}));
  EXPECT_EQ(testing_support::ReadFile(cfg.Dir + "/token"), kToken);
  // The token belongs in its own file only. Looking for its first 20 characters also catches a
  // shortened copy, both here and in the arguments and environment the child logged.
  EXPECT_EQ(testing_support::ReadFile(cfg.Dir + "/settings.json").find(kToken.substr(0, 20)), std::string::npos);
  EXPECT_EQ(testing_support::ReadFile(cfg.Dir + "/home/standin-runs.log").find(kToken.substr(0, 20)), std::string::npos);

  // Restored after a restart; a missing token file is a failed status, not an error.
  {
    Tunnel restarted(cfg);
    // Stop ends the run but keeps the token and settings, which is what lets Restore bring the
    // tunnel back. It comes before Restore so that two children do not serve the same tunnel at
    // once.
    ASSERT_FALSE(t.Stop());
    ASSERT_FALSE(restarted.Restore(kBg));
    EXPECT_TRUE(Until(restarted, "connected"));
  }
  fs::remove(cfg.Dir + "/token");
  Tunnel broken(cfg);
  ASSERT_FALSE(broken.Restore(kBg));
  // Read without polling: Restore has already settled the status when it returns, since no child
  // was started.
  EXPECT_EQ(broken.Status().State, "failed");
  EXPECT_EQ(broken.Status().Code, "invalid_cloudflare_token");

  // Disabled: the mode stays, not enabled, the token gone.
  ASSERT_FALSE(connector::WritePrivate(cfg.Dir + "/token", kToken));
  // The token was written back just above so that Disable has one to delete. The mode and hostname
  // survive although this object's own restore had failed.
  ASSERT_FALSE(broken.Disable());
  EXPECT_EQ(testing_support::ReadFile(cfg.Dir + "/settings.json"),
            R"({"enabled":false,"mode":"token","hostname":"nas.example.com"})");
  EXPECT_FALSE(fs::exists(cfg.Dir + "/token"));
  EXPECT_EQ(broken.Status().State, "disconnected");
  EXPECT_EQ(broken.Status().Mode, "token");
}

TEST_F(TunnelTest, StopAndDisableWithoutAFile) {
  Scenario(R"({"neverReady":true})");
  Tunnel t(cfg);
  ASSERT_FALSE(t.Start(kBg, "quick", "", "", ""));
  // Stops a run that never got ready, so the cancellation falls while it is still being watched.
  // The status must read "disconnected" as soon as Stop returns.
  ASSERT_FALSE(t.Stop());
  EXPECT_EQ(t.Status().State, "disconnected");
  std::this_thread::sleep_for(150ms);  // a cancelled run's late changes never land
  EXPECT_EQ(t.Status().State, "disconnected");

  Config other = cfg;
  other.Dir = dir.path() + "/elsewhere";
  Tunnel fresh(other);
  ASSERT_FALSE(fresh.Disable());
  // Disabling a tunnel that was never set up succeeds and leaves no settings file behind.
  EXPECT_FALSE(fs::exists(other.Dir + "/settings.json"));
  // Preparing fails without the program or DSM's port.
  other.Cloudflared = [](const base::Context&) -> base::Result<std::string> { return base::NewError("none"); };
  Tunnel no_program(other);
  // The provider's own error ("none") is not passed on: the caller gets the error that says the
  // program is required, and gets it from Start itself.
  EXPECT_EQ(no_program.Start(kBg, "quick", "", "", ""), connector::ErrBinaryRequired);
  other = cfg;
  // A port of 0 means not detected, even though the call itself succeeded.
  other.DSMPort = [](const base::Context&) -> base::Result<int> { return 0; };
  Tunnel no_port(other);
  EXPECT_EQ(base::ErrorCode(no_port.Start(kBg, "quick", "", "", "")), "port_detection_unavailable");
}

// A sign-in certificate holds an account-wide API token: one left behind (a setup a crash broke
// off) goes at the next restore, and with a disable.
TEST_F(TunnelTest, ASignInCertificateNeverOutlivesASetup) {
  const std::string cert = cfg.Dir + "/home/.cloudflared/cert.pem";
  const std::pair<const char*, std::function<base::Error(Tunnel&)>> ops[] = {
      {"restore", [](Tunnel& t) { return t.Restore(kBg); }},
      {"disable", [](Tunnel& t) { return t.Disable(); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // Nothing else is saved in this directory, so the certificate must go even when there is no
    // tunnel to restore or disable.
    fs::create_directories(fs::path(cert).parent_path());
    std::ofstream(cert) << "-----BEGIN ARGO TUNNEL TOKEN-----\n";
    Tunnel t(cfg);
    ASSERT_FALSE(op(t));
    EXPECT_FALSE(fs::exists(cert));
  }
}

TEST(CloudflareRules, ReasonsInTheOutput) {
  struct Case {
    std::string line;
    const char* code;
  } cases[] = {
      {R"(ERR failed to request quick Tunnel: Post "https://api.trycloudflare.com/tunnel": dial tcp: lookup )"
       R"(api.trycloudflare.com on [::1]:53: read udp [::1]:41852->[::1]:53: read: connection refused)",
       "dns_unavailable"},
      {R"(ERR edge discovery: error looking up Cloudflare edge IPs: the DNS query failed error="lookup )"
       R"(_v2-origintunneld._tcp.argotunnel.com on 192.168.1.1:53: no such host")",
       "dns_unavailable"},
      {R"(ERR failed to unmarshal quick Tunnel: invalid character 'e' looking for beginning of value)", "rate_limited"},
      {R"(ERR Error unmarshaling QuickTunnel response: error code: 1015 status_code="429 Too Many Requests")",
       "rate_limited"},
      {R"(WRN Failed to dial a quic connection error="failed to dial to edge with quic: timeout: no recent network activity")",
       "udp_blocked"},
      {R"(ERR Register tunnel error from server side error="Unauthorized: Invalid tunnel secret")", "token_rejected"},
      {"Provided Tunnel token is not valid.", "invalid_cloudflare_token"},
      {"Incorrect Usage: flag provided but not defined: -token-file", "client_unsupported"},
      {R"(ERR Error opening metrics server listener error="listen tcp 127.0.0.1:20241: bind: address already in use")",
       "cloudflare_start_failed"},
      {"INF Initiating graceful shutdown due to signal terminated ...", ""},
  };
  for (const Case& c : cases) {
    connector::ClientOutput out;
    out.Write(c.line + "\n");
    EXPECT_EQ(out.Reason(OutputReasons()), c.code) << c.line;
  }
  // The newest line that names a reason counts.
  connector::ClientOutput out;
  // Three lines: a DNS failure, a rate limit and a heartbeat that matches nothing. The answer is
  // rate_limited, because the newest line naming a reason wins and later harmless lines do not
  // clear it.
  out.Write(cases[0].line + "\n" + cases[2].line + "\nINF heartbeat\n");
  EXPECT_EQ(out.Reason(OutputReasons()), "rate_limited");
  // Final codes end a run as "failed"; the others lead to another start after a wait. Moving a
  // code between these lists changes whether a tunnel recovers without help.
  for (const char* code : {"token_rejected", "client_unsupported", "invalid_cloudflare_token"}) EXPECT_TRUE(finalCode(code));
  for (const char* code : {"dns_unavailable", "rate_limited", "udp_blocked", "cloudflare_stopped"}) EXPECT_FALSE(finalCode(code));
}

// cloudflared that fails its first two starts at the resolver: each exit waited out, with the
// reason and the next start shown, then connected without help; the reason in the daemon log.
// A stop during the wait ends it at once and nothing starts any more.
TEST_F(TunnelTest, AnExitedRunStartsAgainAfterAWait) {
  std::vector<std::string> logged;
  base::Mutex log_mu;
  // The log sink is global and captures these locals by reference, so it has to be reset before
  // they go out of scope. The lock is needed because a tunnel logs from its own background task.
  connector::SetLog([&](std::string_view line) {
    base::MutexLock lock(log_mu);
    logged.emplace_back(line);
  });
  Scenario(R"({"failStarts":2,"failWith":"dns","host":"calm-river-blue-stone.trycloudflare.com"})");
  {
    Tunnel t(cfg);
    ASSERT_FALSE(t.Start(kBg, "quick", "", "", ""));
    ASSERT_TRUE(Until(t, "connecting", [](const connector::Status& s) { return s.Phase == "restart-wait"; }));
    EXPECT_EQ(last.Code, "dns_unavailable");
    EXPECT_FALSE(last.Deadline.IsZero());
    ASSERT_TRUE(Until(t, "connected")) << last.Code;
    EXPECT_EQ(last.Code, "");
    EXPECT_EQ(last.Phase, "");
    // Two failed starts and the one that connected. The code and phase checked above are empty
    // again, so a reason from an earlier attempt does not stay on a healthy tunnel.
    EXPECT_EQ(Starts(), 3);
  }
  {
    base::MutexLock lock(log_mu);
    const auto found = std::find_if(logged.begin(), logged.end(), [](const std::string& l) {
      return l.find("cloudflared: ") != std::string::npos && l.find("lookup api.trycloudflare.com") != std::string::npos;
    });
    EXPECT_NE(found, logged.end());
  }

  // Stopped while it waits: at once, and no start after that.
  fs::remove(cfg.Dir + "/home/standin-tunnel-starts");
  // This failure prints nothing the reason table knows, so the status falls back to the general
  // "cloudflare_stopped".
  Scenario(R"({"failStarts":5,"failWith":"edge"})");
  cfg.Restart.first = 1h;
  Tunnel t(cfg);
  ASSERT_FALSE(t.Start(kBg, "quick", "", "", ""));
  ASSERT_TRUE(Until(t, "connecting", [](const connector::Status& s) { return s.Phase == "restart-wait"; }));
  EXPECT_EQ(last.Code, "cloudflare_stopped");
  // Stop has to interrupt the hour-long wait. If it waited for the back-off to finish, the test
  // would hang here.
  ASSERT_FALSE(t.Stop());
  EXPECT_EQ(t.Status().State, "disconnected");
  EXPECT_EQ(t.Status().Phase, "");
  EXPECT_EQ(Starts(), 1);
  connector::SetLog(nullptr);
}

// Ends that waiting cannot heal fail at once and start nothing more; the token never shows.
TEST_F(TunnelTest, RefusalsEndTheRun) {
  std::vector<std::string> logged;
  base::Mutex log_mu;
  connector::SetLog([&](std::string_view line) {
    base::MutexLock lock(log_mu);
    logged.emplace_back(line);
  });
  struct Case {
    const char* name;
    std::string scenario;
    const char* code;
  } cases[] = {
      {"the edge refuses the token", R"({"failStarts":9,"failWith":"token_rejected"})", "token_rejected"},
      {"a release without --token-file", R"({"version":"2025.3.1"})", "client_unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cfg.Dir + "/home/standin-tunnel-starts");
    Scenario(c.scenario);
    Tunnel t(cfg);
    ASSERT_FALSE(t.Start(kBg, "token", "", kToken, "nas.example.com"));
    ASSERT_TRUE(Until(t, "failed")) << last.State << " " << last.Code;
    EXPECT_EQ(last.Code, c.code);
    const std::string runs = Runs();
    // Three times the first back-off, 300 ms against 100 ms, so a restart scheduled by mistake
    // would have added a line to the run log by now.
    std::this_thread::sleep_for(cfg.Restart.first * 3);
    EXPECT_EQ(Runs(), runs);
  }
  connector::SetLog(nullptr);
  // Makes sure something was logged, since the search for the token below would pass on an empty
  // list.
  ASSERT_FALSE(logged.empty());
  for (const std::string& line : logged) EXPECT_EQ(line.find(kToken.substr(0, 24)), std::string::npos) << line;
}

// A program that says its token in its last words and ends: what reaches the daemon log and the
// status is redacted.
TEST_F(TunnelTest, ASecretInTheOutputNeverReachesTheLogOrStatus) {
  // A process that is already over when it is handed out, so the run finds its exit straight away.
  class ended final : public connector::Process {
   public:
    bool Alive() const override { return false; }
    base::Error Stop() override { return base::OK(); }
  };
  class talkative final : public Launcher {
   public:
    base::Error Run(const base::Context&, const Command&) override { return base::OK(); }
    base::Result<std::shared_ptr<connector::Process>> Start(const base::Context&, const Command& cmd) override {
      // The output arrives before Start returns, so the reason is there to be read by the time the
      // exit is noticed. Its "Unauthorized" makes the end final, and the run fails without a
      // restart.
      cmd.Output("ERR Register tunnel error from server side error=\"Unauthorized\" --token " + kToken + "\n");
      return std::shared_ptr<connector::Process>(std::make_shared<ended>());
    }
  };
  talkative launcher;
  // The tunnel keeps only this pointer, so the launcher must outlive it. `t` lives in the inner
  // block for that reason, and also so that it is gone before the log is examined.
  cfg.Launcher = &launcher;
  std::vector<std::string> logged;
  base::Mutex log_mu;
  connector::SetLog([&](std::string_view line) {
    base::MutexLock lock(log_mu);
    logged.emplace_back(line);
  });
  {
    Tunnel t(cfg);
    ASSERT_FALSE(t.Start(kBg, "token", "", kToken, "nas.example.com"));
    ASSERT_TRUE(Until(t, "failed"));
    EXPECT_EQ(last.Code, "token_rejected");
  }
  connector::SetLog(nullptr);
  base::MutexLock lock(log_mu);
  const auto said = std::find_if(logged.begin(), logged.end(),
                                 [](const std::string& l) { return l.find("Register tunnel error") != std::string::npos; });
  ASSERT_NE(said, logged.end());
  // The line must still reach the log with the marker in place of the token: dropping the whole
  // line would hide the reason from the administrator.
  EXPECT_NE(said->find(connector::kRedacted), std::string::npos) << *said;
  for (const std::string& line : logged) EXPECT_EQ(line.find(kToken.substr(0, 24)), std::string::npos) << line;
}

// QUIC never registers: started again over TCP, connected, and the status says why.
TEST_F(TunnelTest, BlockedUDPFallsBackToTCP) {
  cfg.RegisterTimeout = 300ms;
  Scenario(R"({"udpBlocked":true,"host":"calm-river-blue-stone.trycloudflare.com"})");
  Tunnel t(cfg);
  ASSERT_FALSE(t.Start(kBg, "quick", "", "", ""));
  ASSERT_TRUE(Until(t, "connected")) << last.State << " " << last.Code;
  // Here the code stays although the tunnel is connected: it explains why the run uses TCP. Only
  // the stop below clears it.
  EXPECT_EQ(last.Code, "udp_blocked");
  EXPECT_NE(Runs().find(R"("--no-autoupdate","--protocol","http2","--metrics")"), std::string::npos) << Runs();
  ASSERT_FALSE(t.Stop());
  EXPECT_EQ(t.Status().Code, "");
}

// DSM's port moved: a quick or domain tunnel starts again on the new one (a quick tunnel under
// a new name); a token tunnel's routes are Cloudflare's, so it stays.
TEST_F(TunnelTest, TheTunnelFollowsDSMsPort) {
  Tunnel t(cfg);
  ASSERT_FALSE(t.Start(kBg, "quick", "", "", ""));
  ASSERT_TRUE(Until(t, "connected"));
  const std::string first = last.Hostname;
  // Reporting the port already served changes nothing. Each call just stores a number that the
  // watching task compares later, so only the 5080 that follows leads to a new start.
  t.DSMPortSeen(5000);
  t.DSMPortSeen(5080);
  ASSERT_TRUE(Until(t, "connected", [](const connector::Status& s) { return s.Endpoints.at(0).LocalPort == 5080; }));
  // No scenario fixes the host here, so a new run gets a new name, as a real quick tunnel does.
  EXPECT_NE(last.Hostname, first);
  EXPECT_NE(Runs().find(R"("--url","http://127.0.0.1:5080"])"), std::string::npos);

  // Starting another mode replaces the running tunnel; no Stop is needed in between.
  ASSERT_FALSE(t.Start(kBg, "token", "", kToken, "nas.example.com"));
  ASSERT_TRUE(Until(t, "connected"));
  const int starts = Starts();
  t.DSMPortSeen(5090);
  // Four polls, 200 ms, give the watch several chances to react to the new port before the start
  // count is compared.
  std::this_thread::sleep_for(cfg.Poll * 4);
  EXPECT_EQ(Starts(), starts);
  EXPECT_EQ(t.Status().State, "connected");
}

// Connected, the metrics are read only at the steady pace, yet an exit is seen at once.
TEST_F(TunnelTest, AConnectedTunnelWaitsForItsExitNotForTheNextRead) {
  // With an hour between reads, an exit noticed within the 5 s limit can only come from waiting on
  // the process itself. The child lives for 1.5 s, which leaves it time to connect first.
  cfg.SteadyPoll = 1h;
  Scenario(R"({"host":"calm-river-blue-stone.trycloudflare.com","exitAfterMs":1500})");
  Tunnel t(cfg);
  ASSERT_FALSE(t.Start(kBg, "quick", "", "", ""));
  ASSERT_TRUE(Until(t, "connected"));
  ASSERT_TRUE(Until(t, "connecting", [](const connector::Status& s) { return s.Phase == "restart-wait"; }, 5s))
      << last.State << " " << last.Phase;
  EXPECT_EQ(last.Code, "cloudflare_stopped");
  ASSERT_FALSE(t.Stop());
}

TEST(CloudflareRevoke, RemovesEverythingOfTheTunnel) {
  testing_support::TempDir dir;
  // Each directory gets a child, so removing it has to be recursive; a plain remove would fail on
  // it.
  for (const char* d : {"domain", "home"}) fs::create_directories(dir.path() + "/" + d + "/x");
  for (const char* f : {"token", "settings.json", "other"}) std::ofstream(dir.path() + "/" + f) << "x";
  ASSERT_FALSE(Revoke(dir.path()));
  for (const char* gone : {"domain", "home", "token", "settings.json"}) EXPECT_FALSE(fs::exists(dir.path() + "/" + gone));
  // Only the tunnel's own entries go. An unrelated file in the same directory stays, so Revoke
  // must not simply delete the directory.
  EXPECT_TRUE(fs::exists(dir.path() + "/other"));
  EXPECT_FALSE(Revoke(dir.path()));  // again: nothing left is no failure
}

}  // namespace
}  // namespace cloudflare
