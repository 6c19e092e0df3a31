// The app's connection methods as the package's page calls them: the built app under lighttpd
// (scripts/app-dev), the demonstration provider without any daemon, and the real providers
// through a real linkd running the providers' stand-ins. Needs root, lighttpd and curl; skips
// where mount or network namespaces are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/app/app_in_namespace.h"
#include "cmd/app/app_under_lighttpd.h"
#include "provider/fake.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace {

using namespace app_cgi_testing;

const Json kDisconnectedDemo = {{"provider", "fake"}, {"state", "disconnected"}, {"simulation", true}, {"shareUrl", ""}};
const Json kConnectedDemo = {
    {"provider", "fake"}, {"state", "connected"}, {"simulation", true}, {"shareUrl", provider::kDemoShareURL}};

// The refusal of an administrator's call: "code: message".
std::string refusal(const Json& answer) {
  if (answer["success"] != false) return "not refused: " + answer.dump();
  return answer["error"]["code"].get<std::string>() + ": " + answer["error"]["message"].get<std::string>();
}

class AppConnection : public AppUnderLighttpd {
 protected:
  std::string marker() const { return testing_support::ReadFile((dir_ / "var/active-provider").string()); }
  std::string demoFile() const { return testing_support::ReadFile((dir_ / "var/connection.json").string()); }
};

TEST_F(AppConnection, TheDemoNeedsNoDaemon) {
  EXPECT_EQ(data("connection.status", Json::object()), kDisconnectedDemo);
  EXPECT_EQ(refusal(answer("connection.connect", {{"provider", "fake"}, {"token", "test-nope"}})),
            "provider_unavailable: connector or connection settings unavailable");
  EXPECT_EQ(refusal(answer("connection.connect", {{"provider", "fake"}, {"token", "trial-linkup "}})),
            "invalid_demo_token: use the displayed test code");
  EXPECT_FALSE(fs::exists(dir_ / "var/active-provider"));

  EXPECT_EQ(data("connection.connect", {{"provider", "fake"}, {"token", "trial-linkup"}}), kConnectedDemo);
  EXPECT_EQ(marker(), "fake");
  EXPECT_EQ(data("connection.check", {{"provider", "tailscale"}})["state"], "not-checked");
  // Without a daemon the real providers cannot connect; the demo stays as it was.
  const std::string before = demoFile();
  EXPECT_EQ(refusal(answer("connection.connect",
                           {{"provider", "tailscale"},
                            {"mappings", {{{"localPort", 5000}, {"protocol", "http"}, {"publicPort", 443}}}}})),
            "provider_unavailable: connector or connection settings unavailable");
  EXPECT_EQ(marker(), "fake");
  EXPECT_EQ(demoFile(), before);
}

TEST_F(AppConnection, ManyCallsAtOnceAndARevocationKeepTheDemoWhole) {
  ASSERT_FALSE(env("LINKD_FEEDTEST").empty()) << "LINKD_FEEDTEST is not set";
  // Ten app processes changing the demo at once, beside readers.
  std::vector<std::unique_ptr<testing_support::Program>> calls;
  for (int i = 0; i < 10; ++i) {
    const Json params = i % 3 == 0   ? Json{{"provider", "fake"}, {"token", "trial-linkup"}}
                        : i % 3 == 1 ? Json::object()
                                     : Json{{"provider", "ipv6"}};
    const char* method = i % 3 == 0 ? "connection.connect" : i % 3 == 1 ? "connection.disconnect" : "connection.forget";
    calls.push_back(send(request(method, params), kAdmin));
    calls.push_back(send(request("connection.status", Json::object()), kAdmin));
  }
  for (auto& c : calls) {
    const Json a = receive(*c).json();
    EXPECT_EQ(a["success"], true) << a.dump() << log();
  }
  // The file is one of the two states, whole.
  Json saved = Json::parse(demoFile(), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << demoFile();
  EXPECT_EQ(saved["schema"], 1);

  // linkd's revocation clears the demo while pages read it.
  EXPECT_EQ(data("connection.connect", {{"provider", "fake"}, {"token", "trial-linkup"}}), kConnectedDemo);
  std::vector<std::unique_ptr<testing_support::Program>> readers;
  for (int i = 0; i < 6; ++i) readers.push_back(send(request("connection.status", Json::object()), kAdmin));
  const testing_support::ProgramResult revoked = testing_support::RunProgram(
      env("LINKD_FEEDTEST"), {"revoke", (dir_ / "target").string(), (dir_ / "var").string()}, {kPath},
      (dir_ / "logs").string());
  EXPECT_EQ(revoked.exit_code, 0) << revoked.err;
  for (auto& r : readers) {
    const Json a = receive(*r).json();
    ASSERT_EQ(a["success"], true) << a.dump() << log();
    EXPECT_TRUE(a["data"] == kConnectedDemo || a["data"] == kDisconnectedDemo) << a.dump();
  }
  EXPECT_EQ(data("connection.status", Json::object()), kDisconnectedDemo);
  EXPECT_TRUE(Json::parse(demoFile(), nullptr, false).is_object()) << demoFile();
}

// The entry of `provider` in a combined status.
Json entryOf(const Json& status, const std::string& provider) {
  if (!status.is_object() || !status.contains("connections")) return Json();
  for (const Json& c : status["connections"]) {
    if (c["provider"] == provider) return c;
  }
  return Json();
}

// IPv6 and Tailscale side by side, as an administrator drives them from the page: the daemon
// and its stand-in programs, the feed and the app all in one network namespace.
TEST_F(AppInNetworkNamespace, IPv6AndTailscaleSideBySideAndTheDemoBetween) {
  for (const char* name : {"LINKD_FEEDTEST", "FEED_SERVER_BINARY", "FEED_PKI_DIR", "TAILSCALE_STANDIN"}) {
    ASSERT_FALSE(env(name).empty()) << name << " is not set";
  }
  const std::string settings = dsmSettings(5000, 5001);
  writeDSMSettings(settings);
  linkd::DSMSettings forTheDaemon(settings);
  data("ports.dsmset", {{"id", "dsm-http"}, {"enabled", true}, {"confirmExposure", true}});
  const fs::path tailscaleDir = dir_ / "var/connect/tailscale";
  fs::create_directories(tailscaleDir);
  fs::permissions(tailscaleDir, fs::perms::owner_all);
  writeFile(tailscaleDir / "scenario.json", "{}");
  const Json tailscale = {{"provider", "tailscale"},
                          {"mappings", {{{"localPort", 5000}, {"protocol", "http"}, {"publicPort", 443}}}}};
  const Json ipv6 = {{"provider", "ipv6"}, {"confirmExposure", true}};
  const std::string generic = "provider_unavailable: connector or connection settings unavailable";
  const auto marker = [&] { return testing_support::ReadFile((dir_ / "var/active-provider").string()); };

  // The daemon down: every real connect fails after the app's own checks, nothing written.
  EXPECT_EQ(refusal(answer("connection.connect", tailscale)), generic);
  EXPECT_EQ(refusal(answer("connection.connect", ipv6)), generic);
  EXPECT_FALSE(fs::exists(dir_ / "var/active-provider"));

  const std::unique_ptr<testing_support::Program> feed =
      startFeed(dir_, {"--tailscale", "1.90.6"}, env("TAILSCALE_STANDIN"));
  ASSERT_NE(feed, nullptr) << "the feed stand-in did not start";
  Daemon daemon(dir_);
  ASSERT_TRUE(daemon.Started()) << "linkd did not start";
  ASSERT_EQ(data("binaries.update", {{"product", "tailscale"}})["phase"], "queued");
  ASSERT_TRUE(waitFor([&] { return data("binaries.status", {{"product", "tailscale"}})["phase"] == "ready"; }, 60s));

  // Refusals the app makes itself, before the daemon is asked.
  EXPECT_EQ(refusal(answer("connection.connect", {{"provider", "ipv6"}})),
            "provider_unavailable: administrator exposure confirmation required");
  Json headscale = tailscale;
  headscale["loginServer"] = "http://hs.example.com";
  EXPECT_EQ(refusal(answer("connection.connect", headscale)), "bad_request: invalid Headscale login server");
  EXPECT_FALSE(fs::exists(dir_ / "var/active-provider"));

  // Both connected, side by side.
  const Json v6 = data("connection.connect", ipv6);
  EXPECT_EQ(v6["state"], "connected") << v6.dump();
  EXPECT_EQ(marker(), "multiple");
  const Json ts = data("connection.connect", tailscale);
  // Settled within the daemon's wait, the answer is Tailscale's own status; where starting it takes
  // longer (a slow machine, an emulator) it is the whole status with Tailscale's entry connecting.
  if (ts["provider"] == "multiple") {
    EXPECT_EQ(entryOf(ts, "tailscale")["state"], "connecting") << ts.dump();
  } else {
    EXPECT_EQ(ts["provider"], "tailscale") << ts.dump();
  }
  Json status;
  ASSERT_TRUE(waitFor([&] { return entryOf(status = data("connection.status", Json::object()), "tailscale")["state"] ==
                                   "needs-login"; }, 20s))
      << status.dump();
  const testing_support::RawResponse approved =
      testing_support::RawRequest((tailscaleDir / "tailscaled.sock").string(), "POST", "/test/approve", "");
  ASSERT_EQ(approved.status, 200) << approved.body;
  ASSERT_TRUE(waitFor([&] {
    status = data("connection.status", Json::object());
    return entryOf(status, "tailscale")["state"] == "connected" && entryOf(status, "ipv6")["state"] == "connected";
  }, 20s)) << status.dump();
  EXPECT_EQ(status["provider"], "multiple");
  EXPECT_EQ(status["simulation"], false);

  // Each can be checked; the answer names it.
  for (const char* provider : {"ipv6", "tailscale"}) {
    const Json checked = data("connection.check", {{"provider", provider}});
    EXPECT_EQ(checked["provider"], provider) << checked.dump();
  }

  // IPv6 disconnected and forgotten; Tailscale keeps running and cannot be forgotten while it
  // does.
  const Json off = data("connection.disconnect", {{"provider", "ipv6"}});
  EXPECT_EQ(off["provider"], "ipv6") << off.dump();
  EXPECT_EQ(off["state"], "disconnected") << off.dump();
  data("connection.forget", {{"provider", "ipv6"}});
  EXPECT_EQ(refusal(answer("connection.forget", {{"provider", "tailscale"}})),
            "connection_enabled: disconnect before forgetting the saved services");
  EXPECT_EQ(entryOf(data("connection.status", Json::object()), "tailscale")["state"], "connected");

  // Over to the demo: the daemon disconnects everything first; while Tailscale still stops
  // the demo waits, and "connection.json" is not touched.
  Json demo;
  ASSERT_TRUE(waitFor([&] {
    demo = answer("connection.connect", {{"provider", "fake"}, {"token", "trial-linkup"}});
    if (demo["success"] == true) return true;
    EXPECT_EQ(refusal(demo), "disconnect_busy: a connection is still stopping; try again shortly");
    EXPECT_FALSE(fs::exists(dir_ / "var/connection.json"));
    return false;
  }, 30s)) << demo.dump();
  EXPECT_EQ(demo["data"], kConnectedDemo);
  EXPECT_EQ(marker(), "fake");
  EXPECT_EQ(entryOf(daemon.Post("status", "")["status"], "tailscale")["state"], "disconnected");
  EXPECT_EQ(data("connection.check", {{"provider", "ipv6"}})["state"], "not-checked");

  // And back to a real provider.
  EXPECT_EQ(data("connection.connect", ipv6)["state"], "connected");
  EXPECT_EQ(marker(), "multiple");
  EXPECT_EQ(entryOf(data("connection.status", Json::object()), "ipv6")["state"], "connected");
}

}  // namespace
