// NetBird through a real linkd: the stand-in program installed as the "netbird" product from
// the feed stand-in, DSM's HTTP port from DSM's settings file, connections made with curl.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "cmd/linkd/dsm_settings_test.h"
#include "cmd/linkd/feed_daemon_test.h"
#include "ports/store.h"

namespace linkd {
namespace {

class NetBirdDaemonTest : public FeedDaemonTest {
 protected:
  bool Until(const std::string& state) { return UntilState("netbird", state, last); }
  void Post(const std::string& path, const std::string& body) {
    const Answer a = Curl(path, body);
    ASSERT_EQ(a.http, 200);
    ASSERT_FALSE(a.body.contains("error")) << a.body.dump();
  }
  // The network's registry, beside the client's directory (which Forget removes).
  void SharedScenario() {
    std::filesystem::create_directories(var_ + "/connect/netbird");
    std::filesystem::permissions(var_ + "/connect/netbird", std::filesystem::perms(0700));
    std::ofstream(var_ + "/connect/netbird/scenario.json") << json{{"registry", var_ + "/netbird-devices.json"}}.dump();
  }
  size_t Enrolled() {
    const json j = json::parse(testing_support::ReadFile(var_ + "/netbird-devices.json"), nullptr, false);
    return j.is_object() ? j["devices"].size() : 99;
  }
  void Complete() {
    const auto r = testing_support::RawRequest(var_ + "/connect/netbird/client/netbird.sock", "POST", "/test/complete", "");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  json last;
};

TEST_F(NetBirdDaemonTest, SetupKeyInteractiveCancelledAndRestored) {
  // DSM's web API on a port of its own, which NetBird's peers reach through the network.
  DSMWeb web;
  ASSERT_TRUE(web.ok());
  const std::string http = web.Port();
  DSMSettings dsm(web.Settings());
  ASSERT_NO_FATAL_FAILURE(Feed({"--netbird", "0.78.1"}, std::getenv("NETBIRD_STANDIN")));
  SharedScenario();
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_EQ(Curl("binaries/update", R"({"product":"netbird"})").body["status"]["phase"], "queued");
  ASSERT_TRUE(WaitFor([&] { return Status("netbird")["phase"] == "ready"; }, 60s)) << Status("netbird").dump();

  // A setup key: connected on its NetBird address with DSM's HTTP port.
  ASSERT_NO_FATAL_FAILURE(Post("connect", R"({"provider":"netbird","token":"6C2D6E0A-1B2C-4D3E-8F90-ABCDEF012345"})"));
  ASSERT_TRUE(Until("connected")) << last.dump();
  EXPECT_EQ(last["endpoints"][0]["url"], "http://100.90.12.5:" + http + "/");
  EXPECT_EQ(last["knownLimitation"], "netbird_management_policy");
  // Checked through the NetBird network: DSM answers there, which proves nothing from outside.
  // A check that outlasts the daemon's wait for it (a loaded machine) is asked again, which
  // joins the running check.
  json check;
  ASSERT_TRUE(WaitFor([&] { return (check = Curl("check", R"({"provider":"netbird"})").body["check"])["state"] != "checking"; }, 30s));
  EXPECT_EQ(check["state"], "ok") << check.dump();
  EXPECT_EQ(check["externalVerified"], false);

  // A restarted daemon restores it.
  ASSERT_EQ(Linkd("stop").exit_code, 0);
  EXPECT_EQ(serve_->Wait(10s).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_TRUE(Until("connected")) << last.dump();

  // The NetBird daemon killed: started again on its own, connected on its kept login.
  const std::string daemon = "service run --config " + var_ + "/connect/netbird/client/default.json";
  std::vector<int> pids;
  // The daemon of the run before the restart may still be on its way out.
  ASSERT_TRUE(WaitFor([&] { return (pids = testing_support::ProcessesWith(daemon)).size() == 1; }, 10s));
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return testing_support::ProcessesWith(daemon) != pids && !testing_support::ProcessesWith(daemon).empty(); }, 10s));
  ASSERT_TRUE(Until("connected")) << last.dump();

  // Disconnects keep the peer: three cycles, the same peer each time, without a login.
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_NO_FATAL_FAILURE(Post("disconnect", R"({"provider":"netbird"})"));
    ASSERT_TRUE(Until("disconnected")) << last.dump();
    EXPECT_EQ(last["saved"], true);
    ASSERT_NO_FATAL_FAILURE(Post("connect", R"({"provider":"netbird"})"));
    ASSERT_TRUE(Until("connected")) << last.dump();
  }
  EXPECT_EQ(Enrolled(), 1u);

  // Forget: refused while connected; once disconnected, the peer leaves its network and
  // nothing of it stays here.
  Answer refused = Curl("forget", R"({"provider":"netbird"})");
  EXPECT_EQ(refused.body["code"], "connection_enabled") << refused.body.dump();
  ASSERT_NO_FATAL_FAILURE(Post("disconnect", R"({"provider":"netbird"})"));
  ASSERT_TRUE(Until("disconnected")) << last.dump();
  ASSERT_NO_FATAL_FAILURE(Post("forget", R"({"provider":"netbird"})"));
  ASSERT_TRUE(WaitFor([&] { return (last = Connection("netbird")).contains("forgot"); }, 30s)) << last.dump();
  EXPECT_EQ(last["state"], "disconnected");
  EXPECT_EQ(last["saved"], false);
  EXPECT_EQ(last["forgot"]["listedElsewhere"], json::array());
  EXPECT_EQ(last["forgot"]["removed"][0], "this NAS from the NetBird network managed at https://api.netbird.io:443");
  EXPECT_EQ(Enrolled(), 0u);
  EXPECT_FALSE(std::filesystem::exists(var_ + "/connect/netbird/client"));
  EXPECT_FALSE(std::filesystem::exists(var_ + "/connect/netbird/settings.json"));

  // Interactive: the URL and code, then connected once the login completes.
  ASSERT_NO_FATAL_FAILURE(Post("connect", R"({"provider":"netbird"})"));
  ASSERT_TRUE(Until("needs-login")) << last.dump();
  EXPECT_FALSE(last.contains("forgot"));
  EXPECT_EQ(last["loginUrl"], "https://login.netbird.io/activate?user_code=PGMX-CJCT");
  EXPECT_EQ(last["userCode"], "PGMX-CJCT");
  ASSERT_NO_FATAL_FAILURE(Complete());
  ASSERT_TRUE(Until("connected")) << last.dump();

  // A disconnect during a pending login cancels it.
  ASSERT_NO_FATAL_FAILURE(Post("disconnect", R"({"provider":"netbird"})"));
  ASSERT_TRUE(Until("disconnected")) << last.dump();
  ASSERT_NO_FATAL_FAILURE(Post("forget", R"({"provider":"netbird"})"));
  ASSERT_TRUE(WaitFor([&] { return Connection("netbird").contains("forgot"); }, 30s));
  ASSERT_NO_FATAL_FAILURE(Post("connect", R"({"provider":"netbird"})"));
  ASSERT_TRUE(Until("needs-login")) << last.dump();
  ASSERT_NO_FATAL_FAILURE(Post("disconnect", R"({"provider":"netbird"})"));
  ASSERT_TRUE(Until("disconnected")) << last.dump();
  EXPECT_EQ(last["phase"], "cancelled");
  EXPECT_EQ(last["code"], "cancelled");
}

}  // namespace
}  // namespace linkd
