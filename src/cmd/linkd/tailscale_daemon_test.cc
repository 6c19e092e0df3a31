// Tailscale through a real linkd: the stand-in programs installed as the "tailscale" product
// from the feed stand-in, DSM's ports and a custom service enabled in the port settings as the
// app does, and connections made with curl on the control socket.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/linkd/dsm_settings_test.h"
#include "cmd/linkd/feed_daemon_test.h"
#include "ports/store.h"
#include "standins/feed/feed.h"

namespace linkd {
namespace {

class TailscaleDaemonTest : public FeedDaemonTest {
 protected:
  bool UntilState(const std::string& state) { return FeedDaemonTest::UntilState("tailscale", state, last); }
  void Approve() {
    const auto r =
        testing_support::RawRequest(var_ + "/connect/tailscale/tailscaled.sock", "POST", "/test/approve", "");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void Connect(const std::string& extra) {
    const Answer a = Curl("connect", R"({"provider":"tailscale","mappings":[)"
                                     R"({"localPort":5000,"protocol":"http","publicPort":443},)"
                                     R"({"localPort":8080,"protocol":"http","publicPort":8443}])" +
                                         extra + "}");
    ASSERT_EQ(a.http, 200);
    ASSERT_FALSE(a.body.contains("error")) << a.body.dump();
  }
  // Logs in through the stand-in's challenge, which must be `url`.
  void LogIn(const std::string& url) {
    ASSERT_TRUE(UntilState("needs-login")) << last.dump();
    EXPECT_EQ(last["loginUrl"], url);
    ASSERT_NO_FATAL_FAILURE(Approve());
    ASSERT_TRUE(UntilState("connected")) << last.dump() << "\n" << Runs();
  }
  // What the stand-in programs were run with, for a failure's message.
  std::string Runs() {
    std::string out;
    std::istringstream log(testing_support::ReadFile(var_ + "/connect/tailscale/standin-runs.log"));
    for (std::string line; std::getline(log, line);) {
      const json run = json::parse(line, nullptr, false);
      if (run.is_object()) out += run["args"].dump() + "\n";
    }
    return out;
  }

  // Enables DSM's services `ids` in the port settings, as the app does.
  void EnableDSM(const std::vector<std::string>& ids) {
    std::filesystem::create_directories(var_);
    const ports::Store store(var_, ports::Running);
    const ports::DatastoreDetector detector(DSMSettings::CurrentPath());
    for (const std::string& id : ids) ASSERT_TRUE(store.SetDSM(base::Context::Background(), &detector, id, true, true).ok()) << id;
  }
  // The stand-in's scenario, in the home linkd gives it.
  void Scenario(const json& scenario) {
    std::filesystem::create_directories(var_ + "/connect/tailscale");
    std::filesystem::permissions(var_ + "/connect/tailscale", std::filesystem::perms(0700));
    std::ofstream(var_ + "/connect/tailscale/scenario.json") << scenario.dump();
  }
  // The loopback address of the node's SOCKS5 proxy, from the daemon's command line.
  std::string Socks() {
    std::istringstream log(testing_support::ReadFile(var_ + "/connect/tailscale/standin-runs.log"));
    std::string socks;
    for (std::string line; std::getline(log, line);) {
      const json run = json::parse(line, nullptr, false);
      if (!run.is_object() || !run["args"].is_array()) continue;
      for (const json& arg : run["args"]) {
        const std::string text = arg.is_string() ? arg.get<std::string>() : "";
        if (text.rfind("--socks5-server=", 0) == 0) socks = text.substr(16);
      }
    }
    return socks;
  }
  // GET `url` on the tailnet with curl through the node's proxy, trusting the test authority:
  // the status code and the body.
  std::pair<std::string, std::string> ThroughTailnet(const std::string& url) {
    const std::string pki = std::getenv("FEED_PKI_DIR");
    const testing_support::ProgramResult r = testing_support::RunProgram(
        "/usr/bin/curl", {"-sS", "--max-time", "10", "--socks5-hostname", Socks(), "--cacert", pki + "/ca.pem", "-w",
                          "\n%{http_code}", url},
        {"PATH=/usr/bin:/bin"}, dir_.path(), 20s);
    const size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {"", r.out + r.err};
    return {r.out.substr(nl + 1), r.out.substr(0, nl)};
  }

  json last;
};

TEST_F(TailscaleDaemonTest, ConnectLogInSwitchServersAndRestore) {
  DSMSettings dsm(R"({"mainApp":"DSM","version":1,"port":5000,"ssl":{"port":5001}})");
  ASSERT_NO_FATAL_FAILURE(EnableDSM({"dsm-http"}));
  const base::Context bg = base::Context::Background();
  const ports::Store store(var_, ports::Running);
  const ports::DatastoreDetector detector(dsm.Path());
  ports::Input custom;
  custom.Name = "Photos";
  custom.Protocol = "http";
  custom.Port = 8080;
  custom.Enabled = custom.ConfirmExposure = true;
  ASSERT_TRUE(store.Upsert(bg, &detector, custom).ok());
  Scenario(json::object());

  ASSERT_NO_FATAL_FAILURE(Feed({"--tailscale", "1.90.6"}, std::getenv("TAILSCALE_STANDIN")));
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_EQ(Curl("binaries/update", R"({"product":"tailscale"})").body["status"]["phase"], "queued");
  ASSERT_TRUE(WaitFor([&] { return Status("tailscale")["phase"] == "ready"; }, 60s)) << Status("tailscale").dump();

  ASSERT_NO_FATAL_FAILURE(Connect(""));
  ASSERT_NO_FATAL_FAILURE(LogIn("https://login.tailscale.com/a/0123456789abcdef"));
  EXPECT_EQ(last["endpoints"], json::parse(R"([
      {"url":"https://corvane.tail1234.ts.net","public":false,"localPort":5000},
      {"url":"https://corvane.tail1234.ts.net:8443","public":false,"localPort":8080}])"));
  EXPECT_EQ(last["serviceIds"].size(), 2u) << last.dump();

  // Over to a Headscale server, and back to Tailscale's own.
  ASSERT_NO_FATAL_FAILURE(Connect(R"(,"loginServer":"https://hs.example.com")"));
  ASSERT_NO_FATAL_FAILURE(LogIn("https://hs.example.com/a/0123456789abcdef"));
  ASSERT_NO_FATAL_FAILURE(Connect(""));
  ASSERT_NO_FATAL_FAILURE(LogIn("https://login.tailscale.com/a/0123456789abcdef"));

  // A restarted daemon restores the node without a new login.
  ASSERT_EQ(Linkd("stop").exit_code, 0);
  EXPECT_EQ(serve_->Wait(10s).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(Serve());
  EXPECT_TRUE(UntilState("connected")) << last.dump();

  // tailscaled killed: started again on its own, connected without a new login.
  const std::string daemon = "--socket=" + var_ + "/connect/tailscale/tailscaled.sock --state";
  std::vector<int> pids;
  // The daemon of the run before the restart may still be on its way out.
  ASSERT_TRUE(WaitFor([&] { return (pids = testing_support::ProcessesWith(daemon)).size() == 1; }, 10s));
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return testing_support::ProcessesWith(daemon) != pids && !testing_support::ProcessesWith(daemon).empty(); }, 10s));
  EXPECT_TRUE(UntilState("connected")) << last.dump();

  // Killed again and disconnected before it starts again: nothing starts.
  pids = testing_support::ProcessesWith(daemon);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  const Answer off = Curl("disconnect", R"({"provider":"tailscale"})");
  ASSERT_FALSE(off.body.contains("error")) << off.body.dump();
  ASSERT_TRUE(UntilState("disconnected")) << last.dump();
  std::this_thread::sleep_for(2500ms);  // past the longest restart delay of the test build
  EXPECT_TRUE(testing_support::ProcessesWith(daemon).empty());
}

// Checked through the tailnet: the probe reaches DSM at its served HTTPS name through the
// node's SOCKS5 proxy, which proves DSM answers there but nothing from outside.
TEST_F(TailscaleDaemonTest, ACheckThroughTheTailnet) {
  DSMWeb web;
  ASSERT_TRUE(web.ok());
  const std::string http = web.Port();
  DSMSettings dsm(web.Settings());
  ASSERT_NO_FATAL_FAILURE(EnableDSM({"dsm-http"}));
  // The node's certificate comes from the authority the test build's probes trust.
  const std::string pki = std::getenv("FEED_PKI_DIR");
  Scenario({{"caCert", pki + "/ca.pem"}, {"caKey", pki + "/ca.key"}});

  ASSERT_NO_FATAL_FAILURE(Feed({"--tailscale", "1.90.6"}, std::getenv("TAILSCALE_STANDIN")));
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_EQ(Curl("binaries/update", R"({"product":"tailscale"})").body["status"]["phase"], "queued");
  ASSERT_TRUE(WaitFor([&] { return Status("tailscale")["phase"] == "ready"; }, 60s)) << Status("tailscale").dump();
  const Answer a = Curl("connect", R"({"provider":"tailscale","mappings":[{"localPort":)" + http +
                                       R"(,"protocol":"http","publicPort":443}]})");
  ASSERT_FALSE(a.body.contains("error")) << a.body.dump();
  ASSERT_NO_FATAL_FAILURE(LogIn("https://login.tailscale.com/a/0123456789abcdef"));

  json check = Curl("check", R"({"provider":"tailscale"})").body["check"];
  ASSERT_TRUE(WaitFor([&] { return (check = Curl("check", R"({"provider":"tailscale"})").body["check"])["state"] != "checking"; }, 10s));
  EXPECT_EQ(check["state"], "ok") << check.dump();
  EXPECT_EQ(check["externalVerified"], false);

  // Revoked while connected: disconnected, the daemon ended, nothing enabled on disk, and the
  // next start brings nothing back.
  const testing_support::ProgramResult revoked = Linkd("revoke");
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(serve_->Wait(10s).exit_code, 0);
  EXPECT_EQ(json::parse(testing_support::ReadFile(var_ + "/connect/tailscale/settings.json"))["enabled"], false);
  EXPECT_EQ(json::parse(testing_support::ReadFile(var_ + "/connect/connections/tailscale/provider.json"))["enabled"], false);
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_TRUE(WaitFor([&] { return Connection("tailscale").is_object(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Connection("tailscale")["state"], "disconnected") << Connection("tailscale").dump();
}

// As the real clients behave: a tailnet whose listing passes 64 KiB, DSM's HTTPS port served
// although its certificate cannot name 127.0.0.1, and a funnel the tailnet has not turned on,
// whose link shows until an administrator turns it on.
TEST_F(TailscaleDaemonTest, ALargeTailnetDSMsHTTPSAndAFeatureToTurnOn) {
  DSMWeb web;
  ASSERT_TRUE(web.ok());
  // DSM's HTTPS with a certificate the system does not trust, as DSM's own is never valid for
  // 127.0.0.1.
  const std::string pki = std::getenv("FEED_PKI_DIR");
  auto https = feed::Server::Start(pki + "/server.pem", pki + "/server.key", 1);
  ASSERT_TRUE(https.ok()) << https.error().message();
  (*https)->Set(0, "/webapi/query.cgi", feed::Response{200, {{"Content-Type", "application/json"}}, R"({"success":true})"});
  const std::string https_port = (*https)->Host(0).substr((*https)->Host(0).rfind(':') + 1);
  DSMSettings dsm(R"({"mainApp":"DSM","version":1,"port":)" + web.Port() + R"(,"ssl":{"port":)" + https_port + "}}");
  ASSERT_NO_FATAL_FAILURE(EnableDSM({"dsm-http", "dsm-https"}));
  Scenario({{"caCert", pki + "/ca.pem"}, {"caKey", pki + "/ca.key"}, {"peerCount", 80}, {"peerCountOnline", 30}});

  ASSERT_NO_FATAL_FAILURE(Feed({"--tailscale", "1.90.6"}, std::getenv("TAILSCALE_STANDIN")));
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_EQ(Curl("binaries/update", R"({"product":"tailscale"})").body["status"]["phase"], "queued");
  ASSERT_TRUE(WaitFor([&] { return Status("tailscale")["phase"] == "ready"; }, 60s)) << Status("tailscale").dump();
  const std::string dsm_mappings = R"({"localPort":)" + web.Port() + R"(,"protocol":"http","publicPort":443},)" +
                                   R"({"localPort":)" + https_port + R"(,"protocol":"https","publicPort":8443})";
  Answer a = Curl("connect", R"({"provider":"tailscale","mappings":[)" + dsm_mappings + "]}");
  ASSERT_FALSE(a.body.contains("error")) << a.body.dump();
  ASSERT_NO_FATAL_FAILURE(LogIn("https://login.tailscale.com/a/0123456789abcdef"));
  EXPECT_EQ(last["peersOnline"], 30) << last.dump();
  const auto [code, body] = ThroughTailnet("https://corvane.tail1234.ts.net:8443/webapi/query.cgi");
  EXPECT_EQ(code, "200") << body;
  EXPECT_EQ(body, R"({"success":true})");

  // Funnel, which the tailnet has not turned on: the client prints where to turn it on, and exits.
  Scenario({{"caCert", pki + "/ca.pem"}, {"caKey", pki + "/ca.key"}, {"featuresOff", {"funnel"}}});
  ASSERT_EQ(Linkd("stop").exit_code, 0);
  EXPECT_EQ(serve_->Wait(10s).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(Serve());
  a = Curl("connect", R"({"provider":"tailscale","funnel":true,"confirmExposure":true,"mappings":[)"
                      R"({"localPort":)" + web.Port() + R"(,"protocol":"http","publicPort":443}]})");
  ASSERT_FALSE(a.body.contains("error")) << a.body.dump();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return (last = Connection("tailscale"))["phase"] == "feature-approval"; }, 30s))
      << last.dump() << "\n" << Runs();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  EXPECT_EQ(last["state"], "connecting");
  EXPECT_EQ(last["code"], "feature_approval_required");
  const std::string link = last["loginUrl"];
  EXPECT_EQ(link.rfind("https://login.tailscale.com/f/funnel?node=n", 0), 0u) << link;
  const auto r = testing_support::RawRequest(var_ + "/connect/tailscale/tailscaled.sock", "POST", "/test/enable-feature",
                                             R"({"feature":"funnel"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(UntilState("connected")) << last.dump() << "\n" << Runs();
  EXPECT_EQ(last["funnel"], true);
  EXPECT_FALSE(last.contains("loginUrl")) << last.dump();
}

}  // namespace
}  // namespace linkd
