// A daemon with Tailscale, NetBird and a quick tunnel connected through the stand-ins, and IPv6
// on the test network's global address, left alone: its watchers and reconciliation go on, and no file of its own changes; only the client
// programs' own files may.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "cmd/linkd/dsm_settings_test.h"
#include "cmd/linkd/feed_daemon_test.h"
#include "ports/store.h"

namespace linkd {
namespace {

using FileState = std::tuple<ino_t, off_t, int64_t, int64_t>;

class QuietDaemonTest : public FeedDaemonTest {
 protected:
  // Every file under var but the client programs' own (their homes and state), with what a
  // write would change.
  std::map<std::string, FileState> OwnFiles() {
    const std::vector<std::string> clients = {var_ + "/connect/netbird/client/", var_ + "/connect/cloudflare/home/"};
    const std::string tailscale = var_ + "/connect/tailscale/";
    std::map<std::string, FileState> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(var_)) {
      const std::string path = e.path().string();
      bool theirs = false;
      for (const std::string& c : clients) theirs = theirs || path.rfind(c, 0) == 0;
      // tailscaled keeps its state and certificates beside the runtime's settings.
      if (path.rfind(tailscale, 0) == 0 && path != tailscale + "settings.json") theirs = true;
      struct stat st {};
      if (theirs || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      out[path] = {st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
    }
    return out;
  }
};

TEST_F(QuietDaemonTest, ConnectedClientsChangeOnlyTheirOwnFiles) {
  DSMSettings dsm(R"({"mainApp":"DSM","version":1,"port":5000,"ssl":{"port":5001}})");
  std::filesystem::create_directories(var_);
  {
    const ports::Store store(var_, ports::Running);
    const ports::DatastoreDetector detector(dsm.Path());
    ASSERT_TRUE(store.SetDSM(base::Context::Background(), &detector, "dsm-http", true, true).ok());
  }
  std::filesystem::create_directories(var_ + "/connect/cloudflare/home");
  std::ofstream(var_ + "/connect/cloudflare/home/scenario.json") << R"({"host":"calm-river-blue-stone.trycloudflare.com"})";
  ASSERT_NO_FATAL_FAILURE(InstallAllClients());

  ASSERT_NO_FATAL_FAILURE(ConnectAllClients());
  std::vector<std::string> providers = {"tailscale", "netbird", "cloudflare"};
  if (network_->ok()) {
    const Answer a = Curl("connect", R"({"provider":"ipv6","confirmExposure":true})");
    ASSERT_EQ(a.http, 200);
    ASSERT_FALSE(a.body.contains("error")) << a.body.dump();
    json last;
    ASSERT_TRUE(UntilState("ipv6", "connected", last)) << last.dump();
    providers.push_back("ipv6");
  } else {
    RecordProperty("ipv6", "left out: " + network_->why());
  }

  // Past the writes of connecting (a step of reconciliation, a watcher's read), then through
  // more than a reconciliation step and several reads of every watcher.
  std::this_thread::sleep_for(6s);
  const auto before = OwnFiles();
  std::this_thread::sleep_for(7s);
  const auto after = OwnFiles();
  for (const auto& [path, state] : after) {
    const auto was = before.find(path);
    EXPECT_TRUE(was != before.end() && was->second == state) << path << " changed";
  }
  EXPECT_EQ(after.size(), before.size());
  for (const std::string& provider : providers) EXPECT_EQ(Connection(provider)["state"], "connected") << provider;
}

}  // namespace
}  // namespace linkd
