// The daemon end to end with service ports: a real linkd in a network namespace with a global
// IPv6 address, DSM's settings file in DSM's own place, the port settings edited as the app
// does, and the control socket driven with curl. Skipped where namespaces are refused.
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/fd.h"
#include "base/json.h"
#include "cmd/linkd/dsm_settings_test.h"
#include "cmd/linkd/linkd.h"
#include "ports/store.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace linkd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Sh(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0; }

class DaemonPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test build, which reads DSM's settings from the test's own file.
    binary_ = std::getenv("LINKD_FEEDTEST_BINARY") ? std::getenv("LINKD_FEEDTEST_BINARY") : "";
    ASSERT_FALSE(binary_.empty());
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
    ns_ = "corvane-d" + std::to_string(::getpid());
    if (!Sh("ip netns add " + ns_)) GTEST_SKIP() << "network namespaces are not available here";
    have_ns_ = true;
    ASSERT_TRUE(In("ip link add v0 type veth peer name v1"));
    ASSERT_TRUE(In("ip link set v0 up"));
    ASSERT_TRUE(In("ip link set v1 up"));
    ASSERT_TRUE(In("ip -6 addr add 2a00:1:2::5/64 dev v0 nodad"));
    paths_ = Paths::From(dir_.path() + "/target", dir_.path() + "/var");
    fs::create_directories(paths_.var);
  }
  void TearDown() override {
    daemon_.reset();
    if (have_ns_) Sh("ip netns del " + ns_);
  }
  bool In(const std::string& cmd) { return Sh("ip netns exec " + ns_ + " " + cmd); }

  void StartDaemon() {
    daemon_ = std::make_unique<testing_support::Program>(
        "/usr/sbin/ip", std::vector<std::string>{"netns", "exec", ns_, binary_, "serve", paths_.target, paths_.var},
        DSMSettings::Environment({"PATH=/usr/bin:/bin"}), dir_.path());
    ASSERT_TRUE(Eventually([&] { return Post("ping", "").is_object(); }, 10s));
  }
  void StopDaemon() {
    ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
    EXPECT_EQ(daemon_->Wait(15s).exit_code, 0);
    daemon_.reset();
  }

  // One control request through curl; the answer's JSON (discarded when not JSON).
  base::json::Value Post(const std::string& op, const std::string& body) {
    const std::string out = dir_.path() + "/curl.out";
    const std::string cmd = "curl -sS --max-time 10 --unix-socket " + paths_.socket + " -X POST " +
                            (body.empty() ? "" : "-d '" + body + "' ") + "http://connector/" + op + " > " + out;
    if (!Sh(cmd)) return nullptr;
    auto v = base::json::Parse(testing_support::ReadFile(out));
    return v.ok() ? *v : nullptr;
  }

  // The URLs of the IPv6 entry of the combined status.
  std::vector<std::string> IPv6URLs() {
    std::vector<std::string> urls;
    auto answer = Post("status", "");
    if (!answer.is_object()) return urls;
    for (auto& c : answer["status"]["connections"]) {
      if (c["provider"] != "ipv6" || c["state"] != "connected" || !c.contains("endpoints")) continue;
      for (auto& e : c["endpoints"]) urls.push_back(e["url"].get<std::string>());
    }
    return urls;
  }

  std::string ObservedState(size_t mappings) {
    auto v = base::json::Parse(testing_support::ReadFile(paths_.var + "/ports-observation.json"));
    if (!v.ok() || !v->is_object() || (*v)["plan"]["mappings"].size() != mappings) return "";
    return (*v)["state"].get<std::string>();
  }

  static bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return cond();
  }

  testing_support::TempDir dir_;
  std::string binary_, ns_;
  bool have_ns_ = false;
  Paths paths_;
  std::unique_ptr<testing_support::Program> daemon_;
};

const std::vector<std::string> kBoth = {"http://[2a00:1:2::5]:5000/", "https://[2a00:1:2::5]:5001/"};
const std::vector<std::string> kHTTPSOnly = {"https://[2a00:1:2::5]:5001/"};

TEST_F(DaemonPortsTest, IPv6FollowsThePortSettings) {
  DSMSettings dsm(R"({"mainApp":"DSM","version":1,"port":5000,"ssl":{"port":5001}})");
  const base::Context bg = base::Context::Background();
  // As the app sees it: the observation counts while the daemon holds its lock.
  const ports::Store store(paths_.var, ports::LockHolderRuns(paths_.lock));
  const ports::DatastoreDetector detector(dsm.Path());
  ASSERT_TRUE(store.SetDSM(bg, &detector, "dsm-http", true, true).ok());
  ASSERT_TRUE(store.SetDSM(bg, &detector, "dsm-https", true, true).ok());
  StartDaemon();

  auto connected = Post("connect", R"({"provider":"ipv6","confirmExposure":true})");
  ASSERT_TRUE(connected.is_object());
  ASSERT_FALSE(connected.contains("error")) << connected.dump();
  // The answer is the IPv6 child's own status: both services bound at connect.
  EXPECT_EQ(connected["status"]["state"], "connected") << connected.dump();
  EXPECT_EQ(connected["status"]["serviceIds"], base::json::Value::array({"dsm-http", "dsm-https"}));
  // It keeps both from then on: no tick empties what its own connect published, while the
  // reconciler comes to observe the plan applied.
  bool kept = true;
  ASSERT_TRUE(Eventually(
      [&] {
        if (IPv6URLs() != kBoth) kept = false;
        return ObservedState(2) == "applied";
      },
      25s));
  EXPECT_TRUE(kept);

  // Withdrawn within one tick.
  ASSERT_TRUE(store.SetDSM(bg, &detector, "dsm-http", false, false).ok());
  EXPECT_TRUE(Eventually([&] { return IPv6URLs() == kHTTPSOnly; }, 8s));
  // Back within two.
  ASSERT_TRUE(store.SetDSM(bg, &detector, "dsm-http", true, true).ok());
  EXPECT_TRUE(Eventually([&] { return IPv6URLs() == kBoth && ObservedState(2) == "applied"; }, 13s));
  auto listed = store.List(bg, &detector);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->MappingState, "applied");

  // A restarted daemon restores IPv6.
  StopDaemon();
  StartDaemon();
  EXPECT_TRUE(Eventually([&] { return IPv6URLs() == kBoth; }, 15s));
  StopDaemon();
  EXPECT_EQ(store.List(bg, &detector)->MappingState, "needs-attention");
}

}  // namespace
}  // namespace linkd
