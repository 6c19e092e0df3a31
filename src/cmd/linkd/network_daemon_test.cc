// The network test in the daemon: run once by the first start after installation, kept in
// memory only, joined by a refresh, and never in the way of "status". The test build's probes
// ask the nettest stand-in on loopback and the feed's hosts.
#include <fstream>

#include "base/file.h"
#include "cmd/linkd/feed_daemon_test.h"

namespace linkd {
namespace {

class NetworkDaemonTest : public FeedDaemonTest {
 protected:
  void StartStandin() {
    ASSERT_NE(std::getenv("NETTEST_STANDIN"), nullptr);
    standin_ = std::make_unique<Program>(
        std::getenv("NETTEST_STANDIN"),
        std::vector<std::string>{"--stun", "127.0.0.1:20878", "--quic", "127.0.0.1:20879", "--natpmp",
                                 "127.0.0.1", "--external", "127.0.0.1"},
        std::vector<std::string>{}, dir_.path());
    ASSERT_TRUE(
        WaitFor([this] { return testing_support::ReadFile(standin_->out_path()) == "ready\n"; }, 10s));
  }
  json Network(bool refresh) {
    return Curl("network", refresh ? R"({"refresh":true})" : R"({"refresh":false})").body["network"];
  }
  void TearDown() override {
    FeedDaemonTest::TearDown();
    standin_.reset();
  }
  std::unique_ptr<Program> standin_;
};

TEST_F(NetworkDaemonTest, TheFirstStartAfterInstallationRunsItOnceAndOnlyInMemory) {
  if (!network_->ok()) GTEST_SKIP() << "no network namespace: " << network_->why();
  ASSERT_NO_FATAL_FAILURE(Feed({}));
  ASSERT_NO_FATAL_FAILURE(StartStandin());
  ASSERT_EQ(base::MakePrivateDir(var_), base::OK());
  { std::ofstream(var_ + "/network-test-pending") << ""; }
  ASSERT_NO_FATAL_FAILURE(Serve());
  EXPECT_FALSE(std::ifstream(var_ + "/network-test-pending").good()) << "the request is taken";
  json last;
  ASSERT_TRUE(WaitFor(
      [&] {
        last = Network(false);
        return last["state"] == "done";
      },
      10s))
      << last.dump();
  EXPECT_NE(last["finishedAt"], "");
  EXPECT_EQ(last["providers"].size(), 4u) << last.dump();
  EXPECT_EQ(last["checks"][0]["detail"], "the router's external address is 127.0.0.1 (NAT-PMP)")
      << last.dump();
  EXPECT_EQ(last["providers"][0]["verdict"], "works") << last.dump();

  // Another start runs nothing by itself and has no report: nothing was written.
  ASSERT_EQ(Linkd("stop").exit_code, 0);
  serve_.reset();
  ASSERT_NO_FATAL_FAILURE(Serve());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Network(false)["state"], "not-run");
}

TEST_F(NetworkDaemonTest, ARefreshJoinsTheRunningRunAndStatusStaysQuick) {
  if (!network_->ok()) GTEST_SKIP() << "no network namespace: " << network_->why();
  // Nothing answers UDP: the run lasts until its probes give up.
  ASSERT_NO_FATAL_FAILURE(Feed({}));
  ASSERT_NO_FATAL_FAILURE(Serve());
  const json first = Network(true);
  EXPECT_EQ(first["state"], "running") << first.dump();
  const json joined = Network(true);
  EXPECT_EQ(joined["state"], "running");
  EXPECT_EQ(joined["startedAt"], first["startedAt"]);
  const auto before = std::chrono::steady_clock::now();
  const Answer status = Curl("status", "{}");
  EXPECT_EQ(status.http, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(Network(false)["state"], "running");
  json last;
  ASSERT_TRUE(WaitFor(
      [&] {
        last = Network(false);
        return last["state"] == "done";
      },
      10s))
      << last.dump();
  EXPECT_EQ(last["startedAt"], first["startedAt"]);
  EXPECT_EQ(last["codes"], json({"udp_blocked", "no_ipv6_route"})) << last.dump();
  EXPECT_EQ(last["providers"][0]["verdict"], "relays only") << last.dump();
}

}  // namespace
}  // namespace linkd
