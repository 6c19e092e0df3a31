// The binary service of a real linkd, driven with curl over the control socket, fetching from
// the feed stand-in program on its fixed ports (the test build of linkd trusts only those).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/fd.h"
#include "binaries/official.h"
#include "cmd/linkd/linkd.h"
#include "standins/feed/test_hosts.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace linkd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Program;

struct Answer {
  int http = 0;
  json body;
};

class BinariesDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LINKD_FEEDTEST_BINARY", "FEED_SERVER_BINARY", "FEED_PKI_DIR"}) {
      ASSERT_NE(std::getenv(name), nullptr) << name << " not set";
    }
    linkd_ = std::getenv("LINKD_FEEDTEST_BINARY");
    var_ = dir_.path() + "/var";
    paths_ = Paths::From(dir_.path() + "/target", var_);
  }
  void TearDown() override {
    if (serve_) Linkd("stop");
    serve_.reset();
    feed_.reset();
  }

  // (Re)starts the feed with `args` after the common ones, and waits until it takes connections.
  void Feed(std::vector<std::string> args) {
    feed_.reset();
    std::vector<std::string> all = {"--pki", std::getenv("FEED_PKI_DIR"), "--payload", "/bin/true", "--arch",
                                    binaries::BuildArch()};
    all.insert(all.end(), args.begin(), args.end());
    feed_ = std::make_unique<Program>(std::getenv("FEED_SERVER_BINARY"), all, std::vector<std::string>{}, dir_.path());
    ASSERT_TRUE(WaitFor([] { return Listening(feed::kTestPorts[0]); }, 10s)) << "the feed stand-in did not start";
  }
  static bool Listening(uint16_t port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }

  void Serve() {
    serve_ = std::make_unique<Program>(linkd_, std::vector<std::string>{"serve", paths_.target, var_},
                                       std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir_.path());
    ASSERT_TRUE(WaitFor([this] { return Linkd("status").exit_code == 0; }, 10s));
  }
  testing_support::ProgramResult Linkd(const std::string& action) {
    return testing_support::RunProgram(linkd_, {action, paths_.target, var_}, {"PATH=/usr/bin:/bin"}, dir_.path());
  }

  // One request with curl; the answer's HTTP status and JSON body (null when it is not JSON).
  Answer Curl(const std::string& action, const std::string& body, const std::string& method = "POST") {
    const testing_support::ProgramResult r = testing_support::RunProgram(
        "/usr/bin/curl",
        {"-sS", "--max-time", "10", "--unix-socket", paths_.socket, "-X", method, "-H", "Content-Type: application/json",
         "--data-binary", body, "-w", "\n%{http_code}", "http://localhost/binaries/" + action},
        {}, dir_.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const size_t cut = r.out.rfind('\n');
    Answer a;
    if (cut == std::string::npos) return a;
    a.http = std::atoi(r.out.c_str() + cut + 1);
    a.body = json::parse(r.out.substr(0, cut), nullptr, false);
    return a;
  }
  json Status(const std::string& product) { return Curl("status", R"({"product":")" + product + R"("})").body["status"]; }

  // Polls the product's status until its phase is `phase`; the phases seen on the way.
  std::set<std::string> Until(const std::string& product, const std::string& phase) {
    std::set<std::string> seen;
    EXPECT_TRUE(WaitFor([&] {
      const std::string now = Status(product)["phase"];
      seen.insert(now);
      return now == phase;
    }, 60s)) << product << " never reached " << phase << "; last: " << Status(product).dump();
    return seen;
  }

  json Selected(const std::string& product) {
    return json::parse(testing_support::ReadFile(var_ + "/binaries/" + product + "-selected.json"), nullptr, false);
  }

  static bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing_support::TempDir dir_;
  std::string linkd_, var_;
  Paths paths_;
  std::unique_ptr<Program> feed_, serve_;
};

bool IsZero(const json& status) {
  return status["product"] == "" && status["current"] == "" && status["phase"] == "" && status["busy"] == false;
}

TEST_F(BinariesDaemonTest, UpdatesQueueRunAndTheSelectionFollowsTheManager) {
  ASSERT_NO_FATAL_FAILURE(Feed({"--netbird", "0.59.1", "--tailscale", "1.90.6", "--pace-ms", "1500"}));
  ASSERT_NO_FATAL_FAILURE(Serve());

  // Queued at once; the same product again is busy with a zero status; another product queues.
  Answer a = Curl("update", R"({"product":"netbird"})");
  EXPECT_EQ(a.http, 200);
  EXPECT_EQ(a.body["status"]["phase"], "queued") << a.body.dump();
  EXPECT_FALSE(a.body.contains("error"));
  a = Curl("update", R"({"product":"netbird"})");
  EXPECT_EQ(a.body["code"], "busy") << a.body.dump();
  EXPECT_EQ(a.body["error"], "binary operation already in progress");
  EXPECT_TRUE(IsZero(a.body["status"])) << a.body.dump();
  a = Curl("update", R"({"product":"tailscale"})");
  EXPECT_EQ(a.body["status"]["phase"], "queued") << a.body.dump();

  // The slow archive shows the manager's download phase; both end ready, one after the other.
  const std::set<std::string> seen = Until("netbird", "ready");
  EXPECT_EQ(seen.count("downloading"), 1u);
  Until("tailscale", "ready");
  for (const char* product : {"netbird", "tailscale"}) {
    const json st = Status(product);
    EXPECT_EQ(st["current"], std::string(product) == "netbird" ? "0.59.1" : "1.90.6");
    EXPECT_EQ(st["runtimeVersion"], st["current"]) << product;
    EXPECT_EQ(Selected(product)["Current"]["current"], st["current"]) << product;
  }
  EXPECT_EQ(Status("tailscale")["verification"], "distsign");

  // Nothing to roll back to: refused, nothing queued.
  a = Curl("rollback", R"({"product":"netbird"})");
  EXPECT_EQ(a.body["code"], "no_previous") << a.body.dump();
  EXPECT_TRUE(IsZero(a.body["status"]));
  EXPECT_EQ(Status("netbird")["phase"], "ready");

  // A newer release: "check" finds it without switching anything.
  ASSERT_NO_FATAL_FAILURE(Feed({"--netbird", "0.59.2"}));
  EXPECT_EQ(Curl("check", R"({"product":"netbird"})").body["status"]["phase"], "queued");
  Until("netbird", "ready");
  json st = Status("netbird");
  EXPECT_EQ(st["latest"], "0.59.2");
  EXPECT_EQ(st["updateAvailable"], true);
  EXPECT_EQ(st["current"], "0.59.1");
  EXPECT_EQ(st["runtimeVersion"], "0.59.1");
  EXPECT_EQ(Selected("netbird")["Current"]["current"], "0.59.1");

  // Update, then roll back: the runtimes' version follows the manager's current one each time.
  EXPECT_EQ(Curl("update", R"({"product":"netbird"})").body["status"]["phase"], "queued");
  Until("netbird", "ready");
  st = Status("netbird");
  EXPECT_EQ(st["current"], "0.59.2");
  EXPECT_EQ(st["runtimeVersion"], "0.59.2");
  EXPECT_EQ(Selected("netbird")["Current"]["current"], "0.59.2");
  EXPECT_EQ(Curl("rollback", R"({"product":"netbird"})").body["status"]["phase"], "queued");
  Until("netbird", "ready");
  st = Status("netbird");
  EXPECT_EQ(st["current"], "0.59.1");
  EXPECT_EQ(st["previous"], "0.59.2");
  EXPECT_EQ(st["runtimeVersion"], "0.59.1");
  EXPECT_EQ(Selected("netbird")["Current"]["current"], "0.59.1");
}

// The request rules themselves are the service's tests; here, what the real HTTP path adds.
TEST_F(BinariesDaemonTest, TheControlSocketKeepsTheRequestRules) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  EXPECT_EQ(Curl("status", "", "GET").http, 405);
  const std::string body = R"({"product":")" + std::string(1012, 'n') + R"("})";
  ASSERT_EQ(body.size(), 1026u);
  const Answer a = Curl("update", body);
  EXPECT_EQ(a.body["error"], "invalid binary request") << a.body.dump();
  EXPECT_TRUE(IsZero(a.body["status"]));
  EXPECT_EQ(Status("netbird")["phase"], "idle");
}

// Stopping the daemon cancels a download that has stalled; the daemon ends within the stop
// limits, the job is recorded as failed and the version before it stays in use.
TEST_F(BinariesDaemonTest, StopDuringAStalledDownload) {
  ASSERT_NO_FATAL_FAILURE(Feed({"--netbird", "0.59.1"}));
  ASSERT_NO_FATAL_FAILURE(Serve());
  EXPECT_EQ(Curl("update", R"({"product":"netbird"})").body["status"]["phase"], "queued");
  Until("netbird", "ready");

  ASSERT_NO_FATAL_FAILURE(Feed({"--netbird", "0.59.2", "--stall"}));
  EXPECT_EQ(Curl("update", R"({"product":"netbird"})").body["status"]["phase"], "queued");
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
  EXPECT_EQ(st["current"], "0.59.1");
  EXPECT_EQ(st["runtimeVersion"], "0.59.1");
  EXPECT_EQ(Selected("netbird")["Current"]["current"], "0.59.1");
}

}  // namespace
}  // namespace linkd
