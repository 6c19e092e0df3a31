// Tailscale through a real linkd: the stand-in programs installed as the "tailscale" product
// from the feed stand-in, DSM's ports and a custom service enabled in the port settings as the
// app does, and connections made with curl on the control socket.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/linkd/dsm_settings_test.h"
#include "cmd/linkd/feed_daemon_test.h"
#include "ports/store.h"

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

  json last;
};

TEST_F(TailscaleDaemonTest, ConnectLogInSwitchServersAndRestore) {
  DSMSettings dsm(R"({"mainApp":"DSM","version":1,"port":5000,"ssl":{"port":5001}})");
  if (!std::filesystem::exists(ports::kDSMSettingsPath)) GTEST_SKIP() << "DSM's settings place is not writable here";
  const base::Context bg = base::Context::Background();
  std::filesystem::create_directories(var_);
  const ports::Store store(var_, ports::Running);
  const ports::DatastoreDetector detector;
  ASSERT_TRUE(store.SetDSM(bg, &detector, "dsm-http", true, true).ok());
  ports::Input custom;
  custom.Name = "Photos";
  custom.Protocol = "http";
  custom.Port = 8080;
  custom.Enabled = custom.ConfirmExposure = true;
  ASSERT_TRUE(store.Upsert(bg, &detector, custom).ok());
  std::filesystem::create_directories(var_ + "/connect/tailscale");
  std::filesystem::permissions(var_ + "/connect/tailscale", std::filesystem::perms(0700));
  std::ofstream(var_ + "/connect/tailscale/scenario.json") << "{}";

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
}

// Checked through the tailnet: the probe reaches DSM at its served HTTPS name through the
// node's SOCKS5 proxy, which proves DSM answers there but nothing from outside.
TEST_F(TailscaleDaemonTest, ACheckThroughTheTailnet) {
  DSMWeb web;
  ASSERT_TRUE(web.ok());
  const std::string http = web.Port();
  DSMSettings dsm(web.Settings());
  if (!std::filesystem::exists(ports::kDSMSettingsPath)) GTEST_SKIP() << "DSM's settings place is not writable here";
  const base::Context bg = base::Context::Background();
  std::filesystem::create_directories(var_);
  const ports::Store store(var_, ports::Running);
  const ports::DatastoreDetector detector;
  ASSERT_TRUE(store.SetDSM(bg, &detector, "dsm-http", true, true).ok());
  std::filesystem::create_directories(var_ + "/connect/tailscale");
  std::filesystem::permissions(var_ + "/connect/tailscale", std::filesystem::perms(0700));
  // The node's certificate comes from the authority the test build's probes trust.
  const std::string pki = std::getenv("FEED_PKI_DIR");
  std::ofstream(var_ + "/connect/tailscale/scenario.json")
      << json{{"caCert", pki + "/ca.pem"}, {"caKey", pki + "/ca.key"}}.dump();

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

}  // namespace
}  // namespace linkd
