// A real linkd built for tests with the feed stand-in program as its release source, driven
// with curl over the control socket, each test in a network of its own (the feed's ports are
// fixed). For tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "binaries/official.h"
#include "cmd/linkd/dsm_settings_test.h"
#include "cmd/linkd/linkd.h"
#include "standins/feed/test_hosts.h"
#include "testing/own_network.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace linkd {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Program;

struct Answer {
  int http = 0;
  json body;
};

class FeedDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    network_ = std::make_unique<testing_support::OwnNetwork>();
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
    network_.reset();
  }

  // (Re)starts the feed with `args` after the common ones, and waits until it takes connections.
  void Feed(std::vector<std::string> args, const std::string& payload = testing_support::TrueProgram()) {
    feed_.reset();
    std::vector<std::string> all = {"--pki", std::getenv("FEED_PKI_DIR"), "--payload", payload, "--arch",
                                    binaries::BuildArch()};
    all.insert(all.end(), args.begin(), args.end());
    feed_ = std::make_unique<Program>(std::getenv("FEED_SERVER_BINARY"), all, std::vector<std::string>{}, dir_.path());
    // "ready" comes once every answer is published.
    ASSERT_TRUE(WaitFor([this] { return testing_support::ReadFile(feed_->out_path()) == "ready\n"; }, 60s))
        << "the feed stand-in did not start";
  }

  // The feed with the stand-ins of all three client programs, a daemon serving, and each
  // product installed from it.
  void InstallAllClients() {
    ASSERT_NO_FATAL_FAILURE(Feed({"--tailscale", "1.90.6", "--netbird", "0.78.1", "--cloudflared", "2026.8.2",
                                  "--payload-tailscale", std::getenv("TAILSCALE_STANDIN"), "--payload-netbird",
                                  std::getenv("NETBIRD_STANDIN"), "--payload-cloudflared", std::getenv("CLOUDFLARED_STANDIN")}));
    ASSERT_NO_FATAL_FAILURE(Serve());
    for (const char* product : {"tailscale", "netbird", "cloudflared"}) {
      ASSERT_EQ(Curl("binaries/update", std::string(R"({"product":")") + product + R"("})").body["status"]["phase"], "queued");
      ASSERT_TRUE(WaitFor([&] { return Status(product)["phase"] == "ready"; }, std::chrono::seconds(90))) << Status(product).dump();
    }
  }
  // NetBird by setup key, a quick tunnel and Tailscale (DSM's HTTP port, its login approved
  // through the stand-in) connected through the control socket, each waited for.
  void ConnectAllClients() {
    const auto post = [this](const std::string& body) {
      const Answer a = Curl("connect", body);
      ASSERT_EQ(a.http, 200);
      ASSERT_FALSE(a.body.contains("error")) << a.body.dump();
    };
    json last;
    ASSERT_NO_FATAL_FAILURE(post(R"({"provider":"netbird","token":"6C2D6E0A-1B2C-4D3E-8F90-ABCDEF012345"})"));
    ASSERT_NO_FATAL_FAILURE(post(R"({"provider":"cloudflare","mode":"quick","confirmExposure":true})"));
    ASSERT_NO_FATAL_FAILURE(post(R"({"provider":"tailscale","mappings":[{"localPort":5000,"protocol":"http","publicPort":443}]})"));
    ASSERT_TRUE(UntilState("tailscale", "needs-login", last)) << last.dump();
    const auto r = testing_support::RawRequest(var_ + "/connect/tailscale/tailscaled.sock", "POST", "/test/approve", "");
    ASSERT_EQ(r.status, 200) << r.body;
    for (const char* provider : {"tailscale", "netbird", "cloudflare"}) {
      ASSERT_TRUE(UntilState(provider, "connected", last)) << last.dump();
    }
  }
  void Serve() {
    const auto [program, args] = LinkdCommand("serve");
    serve_ = std::make_unique<Program>(program, args, DSMSettings::Environment({"PATH=/usr/bin:/bin"}), dir_.path());
    ASSERT_TRUE(WaitFor([this] { return Linkd("status").exit_code == 0; }, 10s))
        << "linkd serve " << (serve_->Running() ? "runs" : "ended") << "; its log:\n"
        << testing_support::ReadFile(serve_->err_path()) << "linkd status: " << Linkd("status").err;
  }
  testing_support::ProgramResult Linkd(const std::string& action) {
    const auto [program, args] = LinkdCommand(action);
    return testing_support::RunProgram(program, args, DSMSettings::Environment({"PATH=/usr/bin:/bin"}), dir_.path());
  }
  // linkd's command line for `action`, behind `under_` when a test sets one (a program that
  // runs the rest of the line, such as the old-kernel filter).
  std::pair<std::string, std::vector<std::string>> LinkdCommand(const std::string& action) const {
    std::vector<std::string> args = {action, paths_.target, var_};
    if (under_.empty()) return {linkd_, args};
    std::vector<std::string> all(under_.begin() + 1, under_.end());
    all.push_back(linkd_);
    all.insert(all.end(), args.begin(), args.end());
    return {under_.front(), all};
  }

  // One request with curl to `path` ("connect", "binaries/update", ...); the answer's HTTP
  // status and JSON body (null when it is not JSON).
  Answer Curl(const std::string& path, const std::string& body, const std::string& method = "POST") {
    const testing_support::ProgramResult r = testing_support::RunProgram(
        "/usr/bin/curl",
        {"-sS", "--max-time", "10", "--unix-socket", paths_.socket, "-X", method, "-H", "Content-Type: application/json",
         "--data-binary", body, "-w", "\n%{http_code}", "http://localhost/" + path},
        {}, dir_.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const size_t cut = r.out.rfind('\n');
    Answer a;
    if (cut == std::string::npos) return a;
    a.http = std::atoi(r.out.c_str() + cut + 1);
    a.body = json::parse(r.out.substr(0, cut), nullptr, false);
    return a;
  }
  json Status(const std::string& product) {
    return Curl("binaries/status", R"({"product":")" + product + R"("})").body["status"];
  }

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

  // The entry of `provider` in the combined connection status.
  json Connection(const std::string& provider) {
    const Answer a = Curl("status", "");
    for (const json& c : a.body["status"]["connections"]) {
      if (c["provider"] == provider) return c;
    }
    return json();
  }
  // Polls until `provider` is in `state`; `last` keeps the last entry seen.
  bool UntilState(const std::string& provider, const std::string& state, json& last) {
    return WaitFor(
        [&] {
          last = Connection(provider);
          return last.is_object() && last["state"] == state;
        },
        20s);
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

  std::unique_ptr<testing_support::OwnNetwork> network_;  // first made, last gone
  testing_support::TempDir dir_;
  std::string linkd_, var_;
  std::vector<std::string> under_;  // what linkd runs under; empty: nothing
  Paths paths_;
  std::unique_ptr<Program> feed_, serve_;
};

}  // namespace linkd
