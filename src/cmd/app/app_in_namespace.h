// The built app under lighttpd beside a real linkd (the test build, trusting the release-feed
// stand-in), in the fixture's own network, with its global IPv6 address where a test needs one.
// Shared by the app's CGI tests; for tests only. Needs root.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "binaries/official.h"
#include "cmd/app/app_under_lighttpd.h"
#include "cmd/linkd/dsm_settings_test.h"

namespace app_cgi_testing {

inline bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The release-feed stand-in on its fixed ports publishing `args` (such as "--netbird", "0.78.1")
// with `payload` as every product's program; null when it did not come up.
inline std::unique_ptr<testing_support::Program> startFeed(const fs::path& dir, const std::vector<std::string>& args,
                                                           const std::string& payload = testing_support::TrueProgram()) {
  std::vector<std::string> all = {"--pki", env("FEED_PKI_DIR"), "--payload", payload, "--arch", binaries::BuildArch()};
  all.insert(all.end(), args.begin(), args.end());
  auto feed = std::make_unique<testing_support::Program>(env("FEED_SERVER_BINARY"), all, std::vector<std::string>{},
                                                         (dir / "logs").string());
  // "ready" comes once every answer is published.
  if (!waitFor([&] { return testing_support::ReadFile(feed->out_path()) == "ready\n"; }, 60s)) return nullptr;
  return feed;
}

// The test build of linkd with DIR/var as its VAR, so its control socket and the port
// observation lie in the app's data directory; stopped with the test.
class Daemon {
 public:
  explicit Daemon(const fs::path& dir)
      : dir_(dir),
        program_(env("LINKD_FEEDTEST"),
                 std::vector<std::string>{"serve", (dir / "target").string(), (dir / "var").string()},
                 linkd::DSMSettings::Environment({kPath}), (dir / "logs").string()) {}
  ~Daemon() {
    if (!program_.Running()) return;
    EXPECT_EQ(run("stop").exit_code, 0);
    EXPECT_EQ(program_.Wait(15s).exit_code, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool Started() {
    // A generous bound: on a loaded machine each start of a sanitizer build takes seconds.
    return waitFor([&] { return program_.Running() && run("status").exit_code == 0; }, 45s);
  }
  // Ends the daemon without a chance to clean up (its locks go with the process).
  void Kill() {
    ::kill(program_.pid(), SIGKILL);
    (void)program_.Wait(15s);
  }
  // One request on the control socket with curl; its JSON answer (null when there is none).
  Json Post(const std::string& op, const std::string& body) const {
    const testing_support::ProgramResult r = testing_support::RunProgram(
        "/usr/bin/curl",
        {"-sS", "--max-time", "10", "--unix-socket", (dir_ / "var/connect/control.sock").string(), "-X", "POST",
         "--data-binary", body, "http://connector/" + op},
        {kPath}, (dir_ / "logs").string());
    return Json::parse(r.out, nullptr, false);
  }

 private:
  testing_support::ProgramResult run(const std::string& action) {
    return testing_support::RunProgram(env("LINKD_FEEDTEST"),
                                       {action, (dir_ / "target").string(), (dir_ / "var").string()}, {kPath},
                                       (dir_ / "logs").string());
  }
  fs::path dir_;
  testing_support::Program program_;
};

// The app and the daemon where the network's global IPv6 address (testing_support::kOwnNetworkIPv6)
// is there to publish: skipped where the fixture could not have a network of its own.
class AppInNetworkNamespace : public AppUnderLighttpd {
 protected:
  void SetUp() override {
    AppUnderLighttpd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!network_->ok()) GTEST_SKIP() << "no network namespace: " << network_->why();
  }
};

}  // namespace app_cgi_testing
