// Cloudflare through a real linkd: the cloudflared stand-in installed as the "cloudflared"
// product from the feed stand-in, DSM's HTTP port from DSM's settings file, curl on the socket.
#include <openssl/evp.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/linkd/dsm_settings_test.h"
#include "cmd/linkd/feed_daemon_test.h"
#include "standins/feed/feed.h"
#include "standins/feed/test_hosts.h"

namespace linkd {
namespace {

std::string Base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class CloudflareDaemonTest : public FeedDaemonTest {
 protected:
  bool Until(const std::string& state, std::set<std::string>* seen = nullptr) {
    return WaitFor(
        [&] {
          last = Connection("cloudflare");
          if (seen != nullptr && last.is_object()) seen->insert(last["state"].get<std::string>());
          return last.is_object() && last["state"] == state;
        },
        20s);
  }
  void Post(const std::string& path, const std::string& body) {
    const Answer a = Curl(path, body);
    ASSERT_EQ(a.http, 200);
    ASSERT_FALSE(a.body.contains("error")) << a.body.dump();
  }
  void Update(const std::string& version, const std::string& payload) {
    ASSERT_NO_FATAL_FAILURE(Feed({"--cloudflared", version}, payload));
    ASSERT_EQ(Curl("binaries/update", R"({"product":"cloudflared"})").body["status"]["phase"], "queued");
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string phase = Status("cloudflared")["phase"];
          return phase == "ready" || phase == "failed";
        },
        90s));
  }
  // The connection check of `provider`.
  json Check(const std::string& provider) {
    const Answer a = Curl("check", R"({"provider":")" + provider + R"("})");
    EXPECT_EQ(a.http, 200);
    return a.body["check"];
  }
  // The result of a check that may outlast the daemon's wait for it (a slow machine, an emulator):
  // asked again while it says "checking", which joins the running check rather than starting one.
  json Checked(const std::string& provider) {
    json check;
    EXPECT_TRUE(WaitFor([&] { return (check = Check(provider))["state"] != "checking"; }, 60s)) << check.dump();
    return check;
  }
  json last;
};

// A disconnected IPv6: the first check answers "checking" while it retries, then fails after
// three attempts; checks soon after give that result without probing again.
TEST_F(CloudflareDaemonTest, ChecksOfADisconnectedProvider) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  json check = Check("ipv6");
  EXPECT_EQ(check["state"], "checking") << check.dump();
  ASSERT_TRUE(WaitFor([&] { return (check = Check("ipv6"))["state"] == "failed"; }, 10s)) << check.dump();
  EXPECT_EQ(check["code"], "not_connected");
  EXPECT_EQ(check["attempts"], 3);
  EXPECT_EQ(check["externalVerified"], false);
  EXPECT_EQ(Check("ipv6"), check);
  EXPECT_EQ(Check("cloudflare")["state"], "checking");
}

TEST_F(CloudflareDaemonTest, QuickAndTokenTunnels) {
  DSMSettings dsm(R"({"mainApp":"DSM","version":1,"port":5000,"ssl":{"port":5001}})");
  const std::string standin = std::getenv("CLOUDFLARED_STANDIN");
  std::filesystem::create_directories(var_ + "/connect/cloudflare/home");
  std::ofstream(var_ + "/connect/cloudflare/home/scenario.json")
      << R"({"host":"calm-river-blue-stone.trycloudflare.com","readyMs":500})";
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(Update("2026.8.2", standin));
  ASSERT_EQ(Status("cloudflared")["phase"], "ready") << Status("cloudflared").dump();

  // A quick tunnel: connecting, then connected on DSM's HTTP port.
  ASSERT_NO_FATAL_FAILURE(Post("connect", R"({"provider":"cloudflare","mode":"quick","confirmExposure":true})"));
  std::set<std::string> seen;
  ASSERT_TRUE(Until("connected", &seen)) << last.dump();
  EXPECT_EQ(seen.count("connecting"), 1u);
  EXPECT_EQ(last["endpoints"], json::parse(R"([{"url":"https://calm-river-blue-stone.trycloudflare.com","public":true,"localPort":5000}])"));

  // Checked from outside: DSM answers at the public address (the test's edge stands in front of
  // it); a second check soon after is the cached result.
  const std::string pki = std::getenv("FEED_PKI_DIR");
  auto edge = feed::Server::Start(pki + "/server.pem", pki + "/server.key", 1, {feed::kCloudflareEdgePort});
  ASSERT_TRUE(edge.ok()) << edge.error().message();
  (*edge)->Set(0, "/webapi/query.cgi",
               {200, {{"CF-RAY", "8f2a61c0b9d4e3a1-AMS"}, {"Server", "cloudflare"}},
                R"({"success":true,"data":{"SYNO.API.Auth":{"path":"entry.cgi","minVersion":1,"maxVersion":7}}})"});
  const json check = Checked("cloudflare");
  EXPECT_EQ(check["state"], "ok") << check.dump();
  EXPECT_EQ(check["externalVerified"], true);
  EXPECT_EQ(check["attempts"], 1);
  const std::string probed = (*edge)->LastTarget(0);  // each probe has a nonce of its own
  EXPECT_EQ(probed.rfind("/webapi/query.cgi?api=SYNO.API.Info&method=query&nonce=", 0), 0u);
  EXPECT_EQ(Check("cloudflare"), check);
  EXPECT_EQ((*edge)->LastTarget(0), probed);

  // New programs while it runs: connected again on the new version; programs that exit at once
  // are rolled back and the tunnel runs on the old ones.
  ASSERT_NO_FATAL_FAILURE(Update("2026.8.3", standin));
  EXPECT_EQ(Status("cloudflared")["phase"], "ready") << Status("cloudflared").dump();
  EXPECT_EQ(Status("cloudflared")["runtimeVersion"], "2026.8.3");
  ASSERT_TRUE(Until("connected")) << last.dump();
  ASSERT_NO_FATAL_FAILURE(Update("2026.8.4", testing_support::TrueProgram()));
  const json broken = Status("cloudflared");
  EXPECT_EQ(broken["phase"], "failed") << broken.dump();
  EXPECT_EQ(broken["error"], "binary activation failed; previous version restored");
  EXPECT_EQ(broken["runtimeVersion"], "2026.8.3");
  ASSERT_TRUE(Until("connected")) << last.dump();

  // cloudflared killed: started again after a wait, connected without help.
  // The pattern does not match its own shell's command line.
  const std::string runs = testing_support::ReadFile(var_ + "/connect/cloudflare/home/standin-runs.log");
  ASSERT_EQ(std::system(("pkill -KILL -f '" + var_ + "/binarie[s]/'").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return testing_support::ReadFile(var_ + "/connect/cloudflare/home/standin-runs.log") != runs; }, 20s));
  ASSERT_TRUE(Until("connected")) << last.dump();

  // A token tunnel: its limitation, no local port; restored after a restart; a disconnect keeps
  // the mode, not enabled, without the token.
  const std::string token = Base64(R"({"a":")" + std::string(32, 'a') +
                                   R"(","t":"6c2d6e0a-1b2c-4d3e-8f90-abcdef012345","s":")" +
                                   Base64(std::string(32, 's')) + R"("})");
  ASSERT_NO_FATAL_FAILURE(Post("connect", R"({"provider":"cloudflare","mode":"token","token":")" + token +
                                              R"(","hostname":"nas.example.com","confirmExposure":true})"));
  ASSERT_TRUE(Until("connected")) << last.dump();
  EXPECT_EQ(last["knownLimitation"], "cloudflare_remote_config_possible");
  EXPECT_EQ(last["endpoints"][0]["localPort"], 0);
  // The new connect made the earlier check meaningless: this one probes again.
  EXPECT_EQ(Checked("cloudflare")["state"], "ok");
  EXPECT_NE((*edge)->LastTarget(0), probed);
  ASSERT_EQ(Linkd("stop").exit_code, 0);
  EXPECT_EQ(serve_->Wait(10s).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_TRUE(Until("connected")) << last.dump();
  ASSERT_NO_FATAL_FAILURE(Post("disconnect", R"({"provider":"cloudflare"})"));
  ASSERT_TRUE(Until("disconnected")) << last.dump();
  EXPECT_EQ(testing_support::ReadFile(var_ + "/connect/cloudflare/settings.json"),
            R"({"enabled":false,"mode":"token","hostname":"nas.example.com"})");
  EXPECT_FALSE(std::filesystem::exists(var_ + "/connect/cloudflare/token"));
}

// A tunnel that heals itself: cloudflared failing its first two starts at the resolver is started
// again after a wait each time and connects without help; it follows DSM to a new port; after a
// disconnect nothing starts any more; where UDP is blocked it connects over TCP and says so; a
// token the edge refuses fails for good. The reasons reach the daemon log, without the token.
TEST_F(CloudflareDaemonTest, ATunnelThatHealsItself) {
  const auto settings = [](int port) {
    return R"({"mainApp":"DSM","version":1,"port":)" + std::to_string(port) + R"(,"ssl":{"port":5001}})";
  };
  DSMSettings dsm(settings(5000));
  const std::string home = var_ + "/connect/cloudflare/home";
  std::filesystem::create_directories(home);
  const auto scenario = [&home](const json& s) { std::ofstream(home + "/scenario.json") << s.dump(); };
  const auto starts = [&home] {
    const std::string text = testing_support::ReadFile(home + "/standin-tunnel-starts");
    return text.empty() ? 0 : std::stoi(text);
  };
  const auto runs = [&home] { return testing_support::ReadFile(home + "/standin-runs.log"); };
  scenario({{"host", "calm-river-blue-stone.trycloudflare.com"}, {"readyMs", 300}, {"failStarts", 2}, {"failWith", "dns"}});
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(Update("2026.8.2", std::getenv("CLOUDFLARED_STANDIN")));

  ASSERT_NO_FATAL_FAILURE(Post("connect", R"({"provider":"cloudflare","mode":"quick","confirmExposure":true})"));
  json waiting;
  ASSERT_TRUE(WaitFor(
      [&] {
        last = Connection("cloudflare");
        if (last.is_object() && last.value("phase", "") == "restart-wait") waiting = last;
        return last.is_object() && last["state"] == "connected";
      },
      30s))
      << last.dump();
  ASSERT_TRUE(waiting.is_object()) << "never seen waiting to start again";
  EXPECT_EQ(waiting["state"], "connecting");
  EXPECT_EQ(waiting["code"], "dns_unavailable");
  EXPECT_NE(waiting["deadline"].get<std::string>().rfind("0001-", 0), 0u) << waiting.dump();
  EXPECT_EQ(starts(), 3);
  EXPECT_FALSE(last.contains("phase")) << last.dump();

  // DSM moved to another port: the tunnel serves it within a step (a quick tunnel under a new
  // name).
  dsm.Write(settings(5080));
  ASSERT_TRUE(WaitFor(
      [&] {
        last = Connection("cloudflare");
        return last.is_object() && last["state"] == "connected" && last["endpoints"][0]["localPort"] == 5080;
      },
      30s))
      << last.dump();
  EXPECT_NE(runs().find(R"("--url","http://127.0.0.1:5080"])"), std::string::npos);

  // Disconnected: nothing starts again, not even after the longest wait of this build.
  ASSERT_NO_FATAL_FAILURE(Post("disconnect", R"({"provider":"cloudflare"})"));
  ASSERT_TRUE(Until("disconnected")) << last.dump();
  const int stopped_at = starts();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(starts(), stopped_at);

  // UDP blocked: QUIC never registers; started again over TCP, connected, and the reason shown.
  scenario({{"host", "calm-river-blue-stone.trycloudflare.com"}, {"readyMs", 300}, {"udpBlocked", true}});
  ASSERT_NO_FATAL_FAILURE(Post("connect", R"({"provider":"cloudflare","mode":"quick","confirmExposure":true})"));
  ASSERT_TRUE(WaitFor(
      [&] {
        last = Connection("cloudflare");
        return last.is_object() && last["state"] == "connected" && last.value("code", "") == "udp_blocked";
      },
      30s))
      << last.dump();
  EXPECT_NE(runs().find(R"("--protocol","http2")"), std::string::npos);

  // A token the edge refuses: failed for good, with the reason.
  const std::string token = Base64(R"({"a":")" + std::string(32, 'a') +
                                   R"(","t":"6c2d6e0a-1b2c-4d3e-8f90-abcdef012345","s":")" +
                                   Base64(std::string(32, 's')) + R"("})");
  scenario({{"failStarts", 100}, {"failWith", "token_rejected"}});
  ASSERT_NO_FATAL_FAILURE(Post("connect", R"({"provider":"cloudflare","mode":"token","token":")" + token +
                                              R"(","hostname":"nas.example.com","confirmExposure":true})"));
  ASSERT_TRUE(Until("failed")) << last.dump();
  EXPECT_EQ(last["code"], "token_rejected");
  EXPECT_EQ(last.dump().find(token.substr(0, 24)), std::string::npos);

  ASSERT_EQ(Linkd("stop").exit_code, 0);
  const testing_support::ProgramResult served = serve_->Wait(10s);
  serve_.reset();
  EXPECT_NE(served.err.find("cloudflared: "), std::string::npos) << served.err;
  EXPECT_NE(served.err.find("lookup api.trycloudflare.com on [::1]:53"), std::string::npos) << served.err;
  EXPECT_NE(served.err.find("Unauthorized: Invalid tunnel secret"), std::string::npos) << served.err;
  EXPECT_EQ(served.err.find(token.substr(0, 24)), std::string::npos);
}

// An own domain: the sign-in URL shown, the stand-in finishing the sign-in, the Cloudflare API
// stand-in on the port the test build of linkd knows, a saved domain that later connects and
// restarts need no sign-in and no API request for.
TEST_F(CloudflareDaemonTest, AnOwnDomain) {
  DSMSettings dsm(R"({"mainApp":"DSM","version":1,"port":5000,"ssl":{"port":5001}})");
  const std::string account = dir_.path() + "/account.json";
  std::ofstream(account) << json{{"accountId", "fedcba9876543210fedcba9876543210"},
                                 {"zoneId", "0123456789abcdef0123456789abcdef"},
                                 {"zoneName", "example.net"},
                                 {"apiToken", "api-token-in-the-certificate"},
                                 {"tunnels", json::array()},
                                 {"records", json::array()},
                                 {"requests", json::array()},
                                 {"script", json::object()}}
                                .dump();
  const std::string pki = std::getenv("FEED_PKI_DIR");
  Program api(std::getenv("CLOUDFLARE_API_STANDIN"),
              {"--state", account, "--cert", pki + "/server.pem", "--key", pki + "/server.key", "--port",
               std::to_string(feed::kCloudflareAPIPort)},
              {}, dir_.path());
  ASSERT_TRUE(WaitFor([&] { return testing_support::ReadFile(api.out_path()).find('\n') != std::string::npos; }, 10s));
  const std::string home = var_ + "/connect/cloudflare/home";
  std::filesystem::create_directories(home);
  std::ofstream(home + "/scenario.json") << json{{"account", account}, {"readyMs", 200}}.dump();
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(Update("2026.8.2", std::getenv("CLOUDFLARED_STANDIN")));

  ASSERT_NO_FATAL_FAILURE(
      Post("connect", R"({"provider":"cloudflare","mode":"domain","subdomain":"nas","confirmExposure":true})"));
  ASSERT_TRUE(WaitFor(
      [&] {
        last = Connection("cloudflare");
        return last.is_object() && last.contains("loginUrl");
      },
      20s))
      << last.dump();
  EXPECT_EQ(last["state"], "needs-login");
  EXPECT_EQ(last["loginUrl"].get<std::string>().rfind("https://dash.cloudflare.com/argotunnel?", 0), 0u);
  std::ofstream(home + "/login-approved").flush();
  std::set<std::string> seen;
  ASSERT_TRUE(Until("connected", &seen)) << last.dump();
  EXPECT_EQ(seen.count("connecting"), 1u);
  EXPECT_EQ(last["hostname"], "nas.example.net");
  EXPECT_EQ(last["endpoints"], json::parse(R"([{"url":"https://nas.example.net","public":true,"localPort":5000}])"));
  EXPECT_FALSE(std::filesystem::exists(home + "/.cloudflared/cert.pem"));
  for (const char* f : {"domain.json", "credentials.json", "config.yml"}) {
    struct stat st {};
    ASSERT_EQ(::stat((var_ + "/connect/cloudflare/domain/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }
  const json credentials = json::parse(testing_support::ReadFile(var_ + "/connect/cloudflare/domain/credentials.json"));
  std::vector<std::string> keys;
  for (const auto& item : credentials.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"AccountTag", "TunnelID", "TunnelSecret"}));
  const auto requests = [&account] { return json::parse(testing_support::ReadFile(account))["requests"].size(); };
  EXPECT_EQ(requests(), 2u);

  // Restarted, then connected again without a name: no sign-in, no API request.
  const auto logins = [&home] {
    const std::string runs = testing_support::ReadFile(home + "/standin-runs.log");
    size_t n = 0;
    for (size_t at = runs.find(R"(["tunnel","login"])"); at != std::string::npos; at = runs.find(R"(["tunnel","login"])", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(logins(), 1u);
  ASSERT_EQ(Linkd("stop").exit_code, 0);
  EXPECT_EQ(serve_->Wait(10s).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_TRUE(Until("connected")) << last.dump();
  ASSERT_NO_FATAL_FAILURE(Post("connect", R"({"provider":"cloudflare","mode":"domain","confirmExposure":true})"));
  ASSERT_TRUE(Until("connected")) << last.dump();
  EXPECT_EQ(last["hostname"], "nas.example.net");
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(logins(), 1u);

  // A disconnect keeps the domain.
  ASSERT_NO_FATAL_FAILURE(Post("disconnect", R"({"provider":"cloudflare"})"));
  ASSERT_TRUE(Until("disconnected")) << last.dump();
  EXPECT_EQ(last["hostname"], "nas.example.net");
  EXPECT_TRUE(std::filesystem::exists(var_ + "/connect/cloudflare/domain/domain.json"));
}

}  // namespace
}  // namespace linkd
