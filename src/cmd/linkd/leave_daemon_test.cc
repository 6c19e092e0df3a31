// Leaving through a real linkd and the stand-ins: Forget of each provider after a disconnect
// (Tailscale's node logged out of its tailnet, NetBird's peer removed from its network, the
// tunnel's files gone), and `linkd revoke` after the daemon stopped, which logs everything out
// itself and names where the NAS stays listed.
#include <filesystem>
#include <fstream>

#include "cmd/linkd/dsm_settings_test.h"
#include "cmd/linkd/feed_daemon_test.h"
#include "ports/store.h"

namespace linkd {
namespace {

class LeaveDaemonTest : public FeedDaemonTest {
 protected:
  void Post(const std::string& path, const std::string& body) {
    const Answer a = Curl(path, body);
    ASSERT_EQ(a.http, 200);
    ASSERT_FALSE(a.body.contains("error")) << a.body.dump();
  }
  // The stand-ins' scenarios beside their homes, which Forget removes: the registries of the
  // tailnet and of the NetBird network live outside the data directory, as the services do.
  void Scenarios(const std::string& deregister) {
    for (const auto& [dir, scenario] : std::vector<std::pair<std::string, json>>{
             {var_ + "/connect", {{"registry", dir_.path() + "/tailnet.json"}}},
             {var_ + "/connect/netbird", {{"registry", dir_.path() + "/netbird.json"}, {"deregister", deregister}}},
             {var_ + "/connect/cloudflare/home", {{"host", "calm-river-blue-stone.trycloudflare.com"}}}}) {
      std::filesystem::create_directories(dir);
      std::filesystem::permissions(dir, std::filesystem::perms(0700));
      std::ofstream(dir + "/scenario.json") << scenario.dump();
    }
  }
  size_t Enrolled(const std::string& registry) {
    const json j = json::parse(testing_support::ReadFile(dir_.path() + "/" + registry), nullptr, false);
    return j.is_object() ? j["devices"].size() : 99;
  }
  void ConnectAll() {
    ASSERT_NO_FATAL_FAILURE(ConnectAllClients());
    EXPECT_EQ(Enrolled("tailnet.json"), 1u);
    EXPECT_EQ(Enrolled("netbird.json"), 1u);
  }
};

TEST_F(LeaveDaemonTest, ForgetEachProviderThenRevokeLogsEverythingOut) {
  DSMSettings dsm(R"({"mainApp":"DSM","version":1,"port":5000,"ssl":{"port":5001}})");
  std::filesystem::create_directories(var_);
  {
    const ports::Store store(var_, ports::Running);
    const ports::DatastoreDetector detector(dsm.Path());
    ASSERT_TRUE(store.SetDSM(base::Context::Background(), &detector, "dsm-http", true, true).ok());
  }
  Scenarios("");
  ASSERT_NO_FATAL_FAILURE(InstallAllClients());
  ASSERT_NO_FATAL_FAILURE(ConnectAll());

  // Forget of each, after its disconnect: nothing of it stays here, nor in its network.
  json last;
  for (const char* provider : {"tailscale", "netbird", "cloudflare"}) {
    SCOPED_TRACE(provider);
    const std::string selector = std::string(R"({"provider":")") + provider + R"("})";
    EXPECT_EQ(Curl("forget", selector).body["code"], "connection_enabled");
    ASSERT_NO_FATAL_FAILURE(Post("disconnect", selector));
    ASSERT_TRUE(UntilState(provider, "disconnected", last)) << last.dump();
    EXPECT_EQ(last["saved"], true);
    ASSERT_NO_FATAL_FAILURE(Post("forget", selector));
    ASSERT_TRUE(WaitFor([&] { return (last = Connection(provider)).contains("forgot"); }, 30s)) << last.dump();
    EXPECT_EQ(last["state"], "disconnected");
    EXPECT_EQ(last["saved"], false);
    EXPECT_EQ(last["forgot"]["listedElsewhere"], json::array()) << last.dump();
    EXPECT_FALSE(last["forgot"]["removed"].empty());
  }
  EXPECT_EQ(Enrolled("tailnet.json"), 0u);
  EXPECT_EQ(Enrolled("netbird.json"), 0u);
  for (const char* dir : {"tailscale", "netbird/client", "netbird/settings.json", "cloudflare/settings.json"}) {
    EXPECT_FALSE(std::filesystem::exists(var_ + "/connect/" + dir)) << dir;
  }

  // Everything set up again; the daemon stopped as the uninstall stops it; revoke logs every
  // provider out by itself, within the uninstall's time.
  Scenarios("");
  ASSERT_NO_FATAL_FAILURE(ConnectAll());
  ASSERT_EQ(Linkd("stop").exit_code, 0);
  auto started = std::chrono::steady_clock::now();
  testing_support::ProgramResult revoked = Linkd("revoke");
  EXPECT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(revoked.out, "");
  EXPECT_EQ(Enrolled("tailnet.json"), 0u);
  EXPECT_EQ(Enrolled("netbird.json"), 0u);

  // A management server that refuses the removal: the revocation still ends, and says where
  // this NAS stays listed.
  Scenarios("refuse");
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(ConnectAll());
  ASSERT_EQ(Linkd("stop").exit_code, 0);
  started = std::chrono::steady_clock::now();
  revoked = Linkd("revoke");
  EXPECT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(revoked.out,
            "This NAS stays listed at the NetBird network managed at https://api.netbird.io:443 (the management server "
            "refused the removal)\n");
  EXPECT_EQ(Enrolled("tailnet.json"), 0u);
  EXPECT_EQ(Enrolled("netbird.json"), 1u);
  EXPECT_FALSE(std::filesystem::exists(var_ + "/connect/netbird/client"));
}

}  // namespace
}  // namespace linkd
