// The NetBird runtime with the real session driving the NetBird stand-in program: a setup-key
// login, an interactive login whose URL carries a login hint, and the probe through the
// client's own SOCKS5 proxy to the DSM stand-in, and a daemon that exits started again.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "httpd/server.h"
#include "provider/netbird.h"
#include "standins/dsm/dsm.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();

class CopiedProgram : public BinaryManager {
 public:
  explicit CopiedProgram(std::string path) : path_(std::move(path)) {}
  base::Result<Binary> Resolve(const base::Context&, const std::string&) override { return Binary{path_, "0.59.1"}; }
  base::Result<std::string> Version(const base::Context&, const std::string&) override { return std::string("0.59.1"); }

 private:
  std::string path_;
};

class NetBirdOverStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* standin = std::getenv("NETBIRD_STANDIN");
    ASSERT_NE(standin, nullptr);
    fs::create_directories(dir.path() + "/bin");
    fs::copy_file(standin, dir.path() + "/bin/netbird");
    fs::permissions(dir.path() + "/bin/netbird", fs::perms(0755));
    base::Result<base::UniqueFd> listener = httpd::ListenLoopback(0, &dsm_port);
    ASSERT_TRUE(listener.ok());
    ASSERT_FALSE(dsm_web.Serve(std::move(*listener)));
    exec.Dir = dir.path() + "/netbird";
    exec.Binaries = &program;
    runtime = std::make_unique<NetBird>(exec.Dir, &exec);
    runtime->StopPause = 50ms;
    runtime->WatchInterval = 200ms;  // a large network's listing takes a while to read
    const int port = dsm_port;
    runtime->HTTPPort = [port](const base::Context&) -> base::Result<int> { return port; };
  }
  void TearDown() override {
    if (runtime) (void)runtime->Stop();
  }
  void Scenario(const std::string& json) {
    fs::create_directories(exec.Dir + "/client");
    fs::permissions(exec.Dir + "/client", fs::perms(0700));
    std::ofstream(exec.Dir + "/client/scenario.json") << json;
  }
  bool Until(const std::string& state) {
    for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
      last = runtime->Status();
      if (last.State == state) return true;
      if (last.State == "failed") return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing_support::TempDir dir;
  int dsm_port = 0;
  httpd::Server dsm_web{dsm_standin::WebAPI(dsm_standin::Config{})};
  CopiedProgram program{dir.path() + "/bin/netbird"};
  NetBirdExec exec;
  std::unique_ptr<NetBird> runtime;
  connector::Status last;
};

TEST_F(NetBirdOverStandin, SetupKeyThenProbe) {
  Settings s;
  s.Token = "6C2D6E0A-1B2C-4D3E-8F90-ABCDEF012345";
  const connector::StatusResult started = runtime->Start(kBg, s);
  ASSERT_FALSE(started.error) << started.error.message();
  ASSERT_TRUE(Until("connected")) << last.State << " " << last.Code;
  const std::string by_address = "http://100.90.12.5:" + std::to_string(dsm_port) + "/";
  EXPECT_EQ(last.Endpoints, (std::vector<connector::Endpoint>{{by_address, false, dsm_port}}));
  EXPECT_FALSE(fs::exists(exec.Dir + "/client/setup-key"));
  EXPECT_EQ(testing_support::ReadFile(exec.Dir + "/client/standin-runs.log").find(s.Token), std::string::npos);

  base::Result<bool> probed = runtime->Probe(kBg);
  ASSERT_TRUE(probed.ok()) << probed.error().message();
  EXPECT_FALSE(*probed);
  const std::string by_name = "http://corvane.netbird.cloud:" + std::to_string(dsm_port) + "/";
  EXPECT_EQ(runtime->Status().Endpoints,
            (std::vector<connector::Endpoint>{{by_address, false, dsm_port}, {by_name, false, dsm_port}}));
}

TEST_F(NetBirdOverStandin, AnInteractiveLoginWithALoginHint) {
  const std::string url = "https://login.netbird.io/activate?login_hint=alice%40example.com&user_code=PGMX-CJCT";
  Scenario(R"({"loginURL":")" + url + R"("})");
  ASSERT_FALSE(runtime->Start(kBg, Settings()).error);
  ASSERT_TRUE(Until("needs-login")) << last.State << " " << last.Code;
  EXPECT_EQ(last.LoginURL, url);
  EXPECT_EQ(last.UserCode, "PGMX-CJCT");
  const auto r = testing_support::RawRequest(exec.Dir + "/client/netbird.sock", "POST", "/test/complete", "");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(Until("connected")) << last.State << " " << last.Code;
}

// What the real clients print and do where a connection cannot go on: each ends "failed" with
// the code the page words, and a large network's status is read whole.
TEST_F(NetBirdOverStandin, TheRealClientsOutcomes) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string token;  // a setup key, or an interactive login
    std::string state, code;
  } cases[] = {
      {"an older client refuses a flag of up", R"({"version":"0.70.0"})", "", "failed", "client_unsupported"},
      {"also with a setup key", R"({"version":"0.77.1"})", "6C2D6E0A-1B2C-4D3E-8F90-ABCDEF012345", "failed",
       "client_unsupported"},
      {"a management server without single sign-on",
       R"({"upFailure":"Error: daemon up failed: login backoff cycle failed: rpc error: code = Internal desc = no SSO provider returned from management. Please proceed with setting up this device using setup keys"})",
       "", "failed", "sso_not_supported"},
      {"a management server that does not answer",
       R"({"upFailure":"Error: daemon up failed: login backoff cycle failed: context deadline exceeded"})", "", "failed",
       "control_unreachable"},
      {"a daemon too old for its own flags", R"({"version":"0.68.2"})", "", "failed", "daemon_start_timeout"},
      {"a network of 2,000 peers", R"({"peerCount":2000,"peersConnected":1500})", "6C2D6E0A-1B2C-4D3E-8F90-ABCDEF012345",
       "connected", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)runtime->Disable();
    fs::remove_all(exec.Dir);
    Scenario(c.scenario);
    Settings s;
    s.Token = c.token;
    (void)runtime->Start(kBg, s);
    const bool reached = Until(c.state);
    EXPECT_TRUE(reached) << last.State << " " << last.Code;
    EXPECT_EQ(last.Code, c.code);
    if (c.state == "connected") {
      EXPECT_EQ(last.PeersOnline, 1500);
    }
  }
}

// Killed, the daemon comes back on its kept login; with last words that name no reason the code
// is the generic one. After a disconnect nothing starts again.
TEST_F(NetBirdOverStandin, AnExitedDaemonComesBack) {
  runtime->Restarts = {100ms, 400ms, 10min};
  runtime->SteadyInterval = 50ms;
  Settings s;
  s.Token = "6C2D6E0A-1B2C-4D3E-8F90-ABCDEF012345";
  ASSERT_FALSE(runtime->Start(kBg, s).error);
  ASSERT_TRUE(Until("connected")) << last.State << " " << last.Code;

  const std::string daemon = "service run --config " + exec.Dir + "/client/default.json";
  const auto waiting = [&] {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      last = runtime->Status();
      if (last.Phase == "restart-wait") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<int> pids = testing_support::ProcessesWith(daemon);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    ASSERT_TRUE(waiting()) << last.State << " " << last.Code;
    EXPECT_EQ(last.State, "connecting");
    EXPECT_EQ(last.Code, "netbird_stopped");
    EXPECT_FALSE(last.Deadline.IsZero());
    ASSERT_TRUE(Until("connected")) << last.State << " " << last.Code;
  }

  const auto r = testing_support::RawRequest(exec.Dir + "/client/netbird.sock", "POST", "/test/exit",
                                             R"({"output":"listen tcp 127.0.0.1:1080: bind: address already in use"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(waiting()) << last.State << " " << last.Code;
  EXPECT_EQ(last.Code, "proxy_bind_failed");
  ASSERT_FALSE(runtime->Disable());
  std::this_thread::sleep_for(600ms);  // past every restart the back-off could have planned
  EXPECT_TRUE(testing_support::ProcessesWith(daemon).empty());
  EXPECT_EQ(runtime->Status().State, "disconnected");
}

// Disconnects keep the peer: three cycles of an interactive login leave one enrolled peer, and
// only the first asks for a login. A connect to another management server enrols a new peer
// and says the old one stays listed. Forget removes the peer from its management server with
// the client's own `deregister`, then the identity and the settings; a server that refuses or
// does not answer leaves the peer listed, said in the answer, and the local removal happens.
TEST_F(NetBirdOverStandin, DisconnectKeepsThePeerAndForgetDeregistersIt) {
  const std::string registry = dir.path() + "/network-devices.json";
  const auto enrolled = [&] {
    const nlohmann::json j = nlohmann::json::parse(testing_support::ReadFile(registry), nullptr, false);
    return j.is_object() ? j["devices"].size() : size_t{99};
  };
  // Beside the client's directory, which a new identity and Forget remove.
  const auto scenario = [&](const std::string& deregister) {
    fs::create_directories(exec.Dir);
    std::ofstream(exec.Dir + "/scenario.json") << R"({"registry":")" + registry + R"(","deregister":")" + deregister + R"("})";
  };
  const auto complete = [&] {
    const auto r = testing_support::RawRequest(exec.Dir + "/client/netbird.sock", "POST", "/test/complete", "");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  runtime->SignOutLimit = 5s;  // a refusal must come back well within it on a loaded machine
  scenario("");
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_FALSE(runtime->Start(kBg, Settings()).error);
    if (cycle == 0) {
      ASSERT_TRUE(Until("needs-login")) << last.State << " " << last.Code;
      ASSERT_NO_FATAL_FAILURE(complete());
    }
    ASSERT_TRUE(Until("connected")) << last.State << " " << last.Code;
    ASSERT_FALSE(runtime->Disable());
    EXPECT_EQ(enrolled(), 1u);
  }
  EXPECT_TRUE(runtime->Saved());

  // Another management server: a new peer, the old one named as still listed.
  Settings other;
  other.ManagementURL = "https://netbird.example.com";
  other.Token = "6C2D6E0A-1B2C-4D3E-8F90-ABCDEF012345";
  other.ConfirmManagementPolicy = true;
  scenario("");
  ASSERT_FALSE(runtime->Start(kBg, other).error);
  ASSERT_TRUE(Until("connected")) << last.State << " " << last.Code;
  ASSERT_TRUE(last.Forgot.has_value());
  EXPECT_EQ(last.Forgot->ListedElsewhere,
            std::vector<std::string>{"the NetBird network managed at https://api.netbird.io:443 (a new peer was enrolled on the new server)"});
  EXPECT_EQ(enrolled(), 2u);
  ASSERT_FALSE(runtime->Disable());

  struct Case {
    const char* deregister;
    size_t left;
    const char* listed;
  };
  for (const Case& c : {Case{"refuse", 2, "the NetBird network managed at https://netbird.example.com (the management server refused the removal)"},
                        Case{"hang", 1, "the NetBird network managed at https://netbird.example.com (no answer within 5s)"},
                        Case{"", 0, ""}}) {
    SCOPED_TRACE(c.deregister);
    if (!runtime->Saved()) {
      scenario("");
      ASSERT_FALSE(runtime->Start(kBg, other).error);
      ASSERT_TRUE(Until("connected")) << last.State << " " << last.Code;
      ASSERT_FALSE(runtime->Disable());
    }
    scenario(c.deregister);
    const auto started = std::chrono::steady_clock::now();
    base::Result<connector::Forgot> forgot = runtime->Forget(kBg);
    ASSERT_TRUE(forgot.ok()) << forgot.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(fs::exists(exec.Dir + "/client"));
    EXPECT_FALSE(fs::exists(exec.Dir + "/settings.json"));
    EXPECT_FALSE(runtime->Saved());
    EXPECT_EQ(enrolled(), c.left);
    if (*c.listed != '\0') {
      EXPECT_EQ(forgot->ListedElsewhere, std::vector<std::string>{c.listed});
      std::ofstream(registry) << R"({"devices":[]})";
    } else {
      EXPECT_TRUE(forgot->ListedElsewhere.empty());
      EXPECT_EQ(forgot->Removed.front(), "this NAS from the NetBird network managed at https://netbird.example.com");
    }
    EXPECT_EQ(forgot->Removed.back(), "NetBird's settings and peer identity on this NAS");
  }
}

}  // namespace
}  // namespace provider
