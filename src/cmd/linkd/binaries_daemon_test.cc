// The binary service of a real linkd, driven with curl over the control socket, fetching from
// the feed stand-in program on its fixed ports (the test build of linkd trusts only those).
#include <signal.h>

#include <filesystem>

#include "base/file.h"
#include "cmd/linkd/feed_daemon_test.h"

namespace linkd {
namespace {

using BinariesDaemonTest = FeedDaemonTest;

bool IsZero(const json& status) {
  return status["product"] == "" && status["current"] == "" && status["phase"] == "" && status["busy"] == false;
}

TEST_F(BinariesDaemonTest, UpdatesQueueRunAndTheSelectionFollowsTheManager) {
  ASSERT_NO_FATAL_FAILURE(Feed({"--netbird", "0.78.1", "--tailscale", "1.90.6", "--pace-ms", "1500"}));
  ASSERT_NO_FATAL_FAILURE(Serve());

  // Queued at once; the same product again is busy with a zero status; another product queues.
  Answer a = Curl("binaries/update", R"({"product":"netbird"})");
  EXPECT_EQ(a.http, 200);
  EXPECT_EQ(a.body["status"]["phase"], "queued") << a.body.dump();
  EXPECT_FALSE(a.body.contains("error"));
  a = Curl("binaries/update", R"({"product":"netbird"})");
  EXPECT_EQ(a.body["code"], "busy") << a.body.dump();
  EXPECT_EQ(a.body["error"], "binary operation already in progress");
  EXPECT_TRUE(IsZero(a.body["status"])) << a.body.dump();
  a = Curl("binaries/update", R"({"product":"tailscale"})");
  EXPECT_EQ(a.body["status"]["phase"], "queued") << a.body.dump();

  // The slow archive shows the manager's download phase; both end ready, one after the other.
  const std::set<std::string> seen = Until("netbird", "ready");
  EXPECT_EQ(seen.count("downloading"), 1u);
  Until("tailscale", "ready");
  for (const char* product : {"netbird", "tailscale"}) {
    const json st = Status(product);
    EXPECT_EQ(st["current"], std::string(product) == "netbird" ? "0.78.1" : "1.90.6");
    EXPECT_EQ(st["runtimeVersion"], st["current"]) << product;
    EXPECT_EQ(Selected(product)["Current"]["current"], st["current"]) << product;
  }
  EXPECT_EQ(Status("tailscale")["verification"], "distsign");

  // Nothing to roll back to: refused, nothing queued.
  a = Curl("binaries/rollback", R"({"product":"netbird"})");
  EXPECT_EQ(a.body["code"], "no_previous") << a.body.dump();
  EXPECT_TRUE(IsZero(a.body["status"]));
  EXPECT_EQ(Status("netbird")["phase"], "ready");

  // A newer release: "check" finds it without switching anything.
  ASSERT_NO_FATAL_FAILURE(Feed({"--netbird", "0.78.2"}));
  EXPECT_EQ(Curl("binaries/check", R"({"product":"netbird"})").body["status"]["phase"], "queued");
  Until("netbird", "ready");
  json st = Status("netbird");
  EXPECT_EQ(st["latest"], "0.78.2");
  EXPECT_EQ(st["updateAvailable"], true);
  EXPECT_EQ(st["current"], "0.78.1");
  EXPECT_EQ(st["runtimeVersion"], "0.78.1");
  EXPECT_EQ(Selected("netbird")["Current"]["current"], "0.78.1");

  // Update, then roll back: the runtimes' version follows the manager's current one each time.
  EXPECT_EQ(Curl("binaries/update", R"({"product":"netbird"})").body["status"]["phase"], "queued");
  Until("netbird", "ready");
  st = Status("netbird");
  EXPECT_EQ(st["current"], "0.78.2");
  EXPECT_EQ(st["runtimeVersion"], "0.78.2");
  EXPECT_EQ(Selected("netbird")["Current"]["current"], "0.78.2");
  EXPECT_EQ(Curl("binaries/rollback", R"({"product":"netbird"})").body["status"]["phase"], "queued");
  Until("netbird", "ready");
  st = Status("netbird");
  EXPECT_EQ(st["current"], "0.78.1");
  EXPECT_EQ(st["previous"], "0.78.2");
  EXPECT_EQ(st["runtimeVersion"], "0.78.1");
  EXPECT_EQ(Selected("netbird")["Current"]["current"], "0.78.1");

  // A previous version older than this package supports (installed before it required more) is
  // not rolled back to.
  const std::string state_path = var_ + "/binaries/netbird.json";
  std::string state = testing_support::ReadFile(state_path);
  state.replace(state.find(R"("previous":"0.78.2")"), 19, R"("previous":"0.77.1")");
  ASSERT_FALSE(base::ReplaceFile(state_path, state, ".test-"));
  a = Curl("binaries/rollback", R"({"product":"netbird"})");
  EXPECT_EQ(a.body["code"], "release_too_old") << a.body.dump();
  EXPECT_EQ(Status("netbird")["current"], "0.78.1");
}

// The request rules themselves are the service's tests; here, what the real HTTP path adds.
TEST_F(BinariesDaemonTest, TheControlSocketKeepsTheRequestRules) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  EXPECT_EQ(Curl("binaries/status", "", "GET").http, 405);
  const std::string body = R"({"product":")" + std::string(1012, 'n') + R"("})";
  ASSERT_EQ(body.size(), 1026u);
  const Answer a = Curl("binaries/update", body);
  EXPECT_EQ(a.body["error"], "invalid binary request") << a.body.dump();
  EXPECT_TRUE(IsZero(a.body["status"]));
  EXPECT_EQ(Status("netbird")["phase"], "idle");
}

// Stopping the daemon cancels a download that has stalled; the daemon ends within the stop
// limits, the job is recorded as failed and the version before it stays in use.
TEST_F(BinariesDaemonTest, StopDuringAStalledDownload) {
  ASSERT_NO_FATAL_FAILURE(Feed({"--netbird", "0.78.1"}));
  ASSERT_NO_FATAL_FAILURE(Serve());
  EXPECT_EQ(Curl("binaries/update", R"({"product":"netbird"})").body["status"]["phase"], "queued");
  Until("netbird", "ready");

  ASSERT_NO_FATAL_FAILURE(Feed({"--netbird", "0.78.2", "--stall"}));
  EXPECT_EQ(Curl("binaries/update", R"({"product":"netbird"})").body["status"]["phase"], "queued");
  Until("netbird", "downloading");
  const auto before = std::chrono::steady_clock::now();
  const testing_support::ProgramResult stop = Linkd("stop");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 6s);
  EXPECT_EQ(serve_->Wait(5s).exit_code, 0);
  serve_.reset();

  ASSERT_NO_FATAL_FAILURE(Serve());
  const json st = Status("netbird");
  EXPECT_EQ(st["phase"], "failed") << st.dump();
  EXPECT_NE(st["error"], "");
  EXPECT_EQ(st["current"], "0.78.1");
  EXPECT_EQ(st["runtimeVersion"], "0.78.1");
  EXPECT_EQ(Selected("netbird")["Current"]["current"], "0.78.1");
}

// Slow links: a download paced over five seconds without a long gap completes, and shows its
// progress on the way; one that stops longer than the stall limit (two seconds in the test
// build) ends as stalled, the version before it still in use.
TEST_F(BinariesDaemonTest, SlowDownloadsPassStalledOnesEnd) {
  ASSERT_NO_FATAL_FAILURE(Feed({"--netbird", "0.78.1", "--pace-ms", "5000"}));
  ASSERT_NO_FATAL_FAILURE(Serve());
  EXPECT_EQ(Curl("binaries/update", R"({"product":"netbird"})").body["status"]["phase"], "queued");
  json progress;
  EXPECT_TRUE(WaitFor([&] {
    const json st = Status("netbird");
    if (st.contains("received")) progress = st;
    return st["phase"] == "ready" || st["phase"] == "failed";
  }, 60s));
  json st = Status("netbird");
  ASSERT_EQ(st["phase"], "ready") << st.dump();
  EXPECT_EQ(st["current"], "0.78.1");
  ASSERT_TRUE(progress.is_object()) << "no progress shown";
  EXPECT_EQ(progress["phase"], "downloading");
  EXPECT_GT(progress["received"].get<int64_t>(), 0);
  EXPECT_GE(progress["expected"].get<int64_t>(), progress["received"].get<int64_t>());
  EXPECT_FALSE(st.contains("received"));

  ASSERT_NO_FATAL_FAILURE(Feed({"--netbird", "0.78.2", "--stall"}));
  EXPECT_EQ(Curl("binaries/update", R"({"product":"netbird"})").body["status"]["phase"], "queued");
  EXPECT_TRUE(WaitFor([&] { return (st = Status("netbird"))["phase"] == "failed"; }, 30s)) << st.dump();
  EXPECT_EQ(st["error"], "download stalled");
  EXPECT_EQ(st["current"], "0.78.1");
  EXPECT_EQ(st["runtimeVersion"], "0.78.1");
}

// A daemon killed in the middle of a download leaves its candidate directory behind; the next
// start removes it at once.
TEST_F(BinariesDaemonTest, ACrashMidDownloadLeavesNoCandidateAfterTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(Feed({"--netbird", "0.78.1", "--pace-ms", "30000"}));
  ASSERT_NO_FATAL_FAILURE(Serve());
  EXPECT_EQ(Curl("binaries/update", R"({"product":"netbird"})").body["status"]["phase"], "queued");
  const std::string root = var_ + "/binaries";
  const auto candidates = [&root] {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
      if (entry.path().filename().string().rfind(".candidate-", 0) == 0) ++n;
    }
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return Status("netbird")["phase"] == "downloading" && candidates() > 0; }, 30s));
  ASSERT_EQ(::kill(serve_->pid(), SIGKILL), 0);
  serve_->Wait(10s);
  serve_.reset();
  ASSERT_EQ(candidates(), 1);

  ASSERT_NO_FATAL_FAILURE(Serve());
  EXPECT_EQ(candidates(), 0);
  const json st = Status("netbird");
  EXPECT_EQ(st["phase"], "failed") << st.dump();
  EXPECT_EQ(st["current"], "");
}

}  // namespace
}  // namespace linkd
