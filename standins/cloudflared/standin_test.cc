#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "standins/cloudflared/test_home.h"
#include "testing/process.h"

namespace cloudflared_standin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Must match the printed title exactly, since the wide-host case builds its expected box from this
// text and its length.
const std::string kTitle =
    "Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):";

// A token's fields in the form that must be accepted: 32 hex digits, a full UUID, and the Base64
// of exactly 32 bytes. The token test breaks one field at a time, so these have to stay valid or
// its refusals would prove nothing.
json TokenFields() {
  return {{"a", "5ab4e9dfbd435d24068829fda0077963"},
          {"t", "f9e1a7c4-3b2d-4e5f-8a6b-1c2d3e4f5a6b"},
          {"s", Base64(std::string(32, '\x5a'))}};
}

TEST(CloudflaredStandin, QuickTunnelPrintsItsBoxAndServesMetrics) {
  const std::string long_host =
      "a-host-name-far-too-long-to-fit-under-the-title-line-of-the-box-at-all.trycloudflare.com";
  // Must be at least as long as kTitle: the padding below is the unsigned difference of the two
  // lengths, which would wrap to a huge count if the title were longer.
  const std::string long_url = "https://" + long_host;
  struct Case {
    std::string name;
    json scenario;
    std::vector<std::string> box;  // empty: checked by shape
  };
  // The random case passes json::object() because a bare {} would make a null value, and calling
  // value() on null throws.
  const Case cases[] = {
      {"the reference host",
       {{"host", "four-dashed-word-url.trycloudflare.com"}, {"readyMs", 1500}},
       {"+--------------------------------------------------------------------------------------------+",
        "|  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |",
        "|  https://four-dashed-word-url.trycloudflare.com                                            |",
        "+--------------------------------------------------------------------------------------------+"}},
      {"a host wider than the title",
       {{"host", long_host}, {"longLine", true}},
       {"+" + std::string(long_url.size() + 4, '-') + "+",
        "|  " + kTitle + std::string(long_url.size() - kTitle.size(), ' ') + "  |", "|  " + long_url + "  |",
        "+" + std::string(long_url.size() + 4, '-') + "+"}},
      {"a random host", json::object(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.Scenario(c.scenario);
    const int port = FreePort();
    // Everything below talks to this one running process, so the order matters: the box first,
    // then the not-ready answers, then the wait for readiness.
    home.Start(home.QuickArgs(port));
    ASSERT_TRUE(Eventually([&] { return home.Box().has_value(); })) << home.Err();
    std::string before;
    const std::vector<std::string> box = *home.Box(&before);
    const std::vector<std::string> info = home.Info();
    EXPECT_EQ(info.at(0), "Starting metrics server on 127.0.0.1:" + std::to_string(port) + "/metrics");
    EXPECT_EQ(info.at(1), "Requesting new quick Tunnel on trycloudflare.com...");

    std::string host = c.scenario.value("host", "");
    // With no host in the scenario the name can't be known beforehand, so it is read out of the
    // box and then used for the /quicktunnel check.
    if (c.box.empty()) {
      ASSERT_EQ(box[2].rfind("|  https://", 0), 0u) << box[2];
      host = box[2].substr(11, box[2].find(' ', 11) - 11);
      // Four lower-case words joined by dashes: one word, then exactly three more, as in
      // four-dashed-word-url.
      EXPECT_TRUE(std::regex_match(host, std::regex("[a-z]+(-[a-z]+){3}\\.trycloudflare\\.com"))) << host;
    } else {
      EXPECT_EQ(box, c.box);
    }
    if (c.scenario.value("longLine", false)) {
      // The text ahead of the box is over 4096 bytes and ends in a different trycloudflare.com
      // address, so code that takes the first such address in the output would pick the wrong
      // host.
      EXPECT_GT(before.size(), 4096u);
      EXPECT_TRUE(before.ends_with(" https://other-host-name-here.trycloudflare.com"));
    }

    EXPECT_EQ(Get(port, "/quicktunnel").body, json({{"hostname", host}}).dump());
    const Answer health = Get(port, "/healthcheck");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "OK\n");
    EXPECT_EQ(Get(port, "/metrics/nothing").status, 404);
    // Only a case with a readyMs delay can expect a 503 here, and the delay must outlast the
    // requests above; 1500 ms leaves room for them.
    if (c.scenario.value("readyMs", 0) > 0) {
      const Answer waiting = Get(port, "/ready");
      EXPECT_EQ(waiting.status, 503);
      const json body = json::parse(waiting.body, nullptr, false);
      EXPECT_EQ(body.value("status", 0), 503) << waiting.body;
      // The fallback of -1 differs from the expected 0, so a missing key fails instead of passing
      // as zero connections.
      EXPECT_EQ(body.value("readyConnections", -1), 0) << waiting.body;
    }
    ASSERT_TRUE(Eventually([&] { return Get(port, "/ready").status == 200; }));
    const json ready = json::parse(Get(port, "/ready").body, nullptr, false);
    EXPECT_EQ(ready.value("status", 0), 200);
    EXPECT_EQ(ready.value("readyConnections", 0), 1);
    // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
    // or b.
    EXPECT_TRUE(
        std::regex_match(ready.value("connectorId", ""),
                         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(home.Stop(), 0);
  }
}

TEST(CloudflaredStandin, ScenarioShapesWhatTheQuickTunnelTells) {
  const std::string host = "calm-river-bold-stone.trycloudflare.com";
  struct Case {
    json scenario;
    std::string quick_tunnel;
    bool boxed;
  };
  // The bodies are compared as exact text, so key order and spacing count. The last case keeps the
  // host out of the output while the metrics still give it; the middle one does the reverse.
  const Case cases[] = {
      {{{"host", host}, {"metricsExtraKey", true}}, R"({"hostname":")" + host + R"(","x":1})", true},
      {{{"host", host}, {"hostInMetrics", false}, {"neverReady", true}}, R"({"hostname":""})", true},
      {{{"host", host}, {"hostInOutput", false}}, R"({"hostname":")" + host + R"("})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario.dump());
    Home home;
    home.Scenario(c.scenario);
    const int port = FreePort();
    home.Start(home.QuickArgs(port));
    // Two heartbeats come after the box's time.
    ASSERT_TRUE(Eventually([&] {
      const auto info = home.Info();
      return std::count(info.begin(), info.end(), "heartbeat") >= 2;
    })) << home.Err();
    EXPECT_EQ(home.Box().has_value(), c.boxed);
    EXPECT_EQ(Get(port, "/quicktunnel").body, c.quick_tunnel);
    if (c.scenario.value("neverReady", false)) {
      EXPECT_EQ(Get(port, "/ready").status, 503);
    }
    EXPECT_EQ(home.Stop(SIGINT), 0);
  }
}

TEST(CloudflaredStandin, TokenTunnelChecksItsToken) {
  json unpadded = TokenFields();
  // Base64 ends in "==" only when the input length leaves 1 after division by 3. The fields dump
  // to 134 characters, so two spaces make 136, and 136 % 3 is 1. Trailing spaces are still valid
  // JSON, which leaves the cut padding as the only thing wrong with this token.
  std::string text = unpadded.dump();
  while (text.size() % 3 != 1) text += ' ';
  std::string no_padding = Base64(text);
  ASSERT_TRUE(no_padding.ends_with("=="));
  no_padding.resize(no_padding.size() - 2);
  // Builds a token with one field changed; a null value removes the field altogether.
  const auto with = [](const char* key, const json& value) {
    json fields = TokenFields();
    if (value.is_null()) {
      fields.erase(key);
    } else {
      fields[key] = value;
    }
    return Base64(fields.dump());
  };
  // Each near miss is slightly off: 31 hex digits for 32, a UUID without its last group, 31 bytes
  // for 32.
  const std::string refused[] = {
      "",
      "not a token",
      Base64("[1,2,3]"),
      no_padding,
      with("t", nullptr),
      with("a", "5ab4e9dfbd435d24068829fda007796"),
      with("t", "f9e1a7c4-3b2d-4e5f-8a6b"),
      with("s", Base64(std::string(31, 'x'))),
      with("s", "not base64"),
  };
  for (const std::string& token : refused) {
    SCOPED_TRACE(token);
    Home home;
    const int port = FreePort();
    EXPECT_EQ(home.Run(home.TokenArgs(port, home.WriteToken(token))), 1);
    // An exact match, so a refused token must produce this line and no other output.
    EXPECT_EQ(home.Err(), "Provided Tunnel token is not valid.\n");
  }

  Home home;
  const int port = FreePort();
  // White space around the token in its file must be accepted.
  home.Start(home.TokenArgs(port, home.WriteToken("\n " + Base64(TokenFields().dump()) + "\n")));
  ASSERT_TRUE(Eventually([&] { return Get(port, "/ready").status == 200; })) << home.Err();
  EXPECT_EQ(Get(port, "/quicktunnel").body, R"({"hostname":""})");
  ASSERT_TRUE(
      Eventually([&] { return home.Err().find(" INF Registered tunnel connection") != std::string::npos; }));
  // Checked after the registration line appears, so the missing box isn't just a matter of looking
  // too early.
  EXPECT_FALSE(home.Box().has_value());
  EXPECT_EQ(home.Stop(), 0);
}

TEST(CloudflaredStandin, ExitsEarlyWhenTheScenarioSaysSo) {
  Home home;
  home.Scenario({{"exitAfterMs", 300}});
  home.Start(home.QuickArgs(FreePort()));
  // The program has to end without a Stop call, and with status 1.
  EXPECT_EQ(home.Wait(), 1) << home.Err();
}

TEST(CloudflaredStandin, ATakenMetricsAddressEndsTheRun) {
  // The port in addr is zero, so the kernel picks a free one and getsockname reads it back. The
  // socket stays open to the end of the test, which keeps the port taken while the program tries
  // to listen on it.
  base::UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(taken.Get(), 4), 0);
  ASSERT_EQ(::getsockname(taken.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  Home home;
  EXPECT_EQ(home.Run(home.QuickArgs(port)), 1);
  const std::string err = home.Err();
  EXPECT_NE(err.find(" ERR Error opening metrics server listener"), std::string::npos) << err;
  EXPECT_NE(err.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
  EXPECT_FALSE(home.Box().has_value());
}

// The first starts fail as the scenario says, each ending the program as the real one ends;
// the start after them runs. Counted per home across runs.
TEST(CloudflaredStandin, FirstStartsFailAsTheScenarioSays) {
  const std::string token = Base64(TokenFields().dump());
  struct Case {
    const char* name;
    std::string fail_with;
    bool quick;
    const char* line;  // in the failing runs' output
  } cases[] = {
      {"DNS for a quick tunnel", "dns", true, "lookup api.trycloudflare.com on [::1]:53: "},
      {"DNS for a named tunnel", "dns", false, "lookup _v2-origintunneld._tcp.argotunnel.com on [::1]:53: "},
      {"quick tunnels rate-limited", "rate_limited", true, "429 Too Many Requests"},
      {"the first edge connection", "edge", false, "Unable to establish connection with Cloudflare edge"},
      {"the token refused", "token_rejected", false, "Unauthorized: Invalid tunnel secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    // failStarts must equal the number of loop passes below, and all three starts must share this
    // Home, or the last one would not be the first to succeed.
    home.Scenario({{"failStarts", 2}, {"failWith", c.fail_with}, {"readyMs", 50}});
    const auto args = [&](int port) { return c.quick ? home.QuickArgs(port) : home.TokenArgs(port, home.WriteToken(token)); };
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(home.Run(args(FreePort())), 1);
      EXPECT_NE(home.Err().find(c.line), std::string::npos) << home.Err();
    }
    const int port = FreePort();
    home.Start(args(port));
    EXPECT_TRUE(Eventually([&] { return Get(port, "/ready").status == 200; })) << home.Err();
    EXPECT_EQ(home.Stop(), 0);
  }
}

// QUIC blocked: never registered unless the protocol is http2; a release before 2025.4.0 does
// not know "--token-file".
TEST(CloudflaredStandin, BlockedUDPAndOldReleases) {
  Home home;
  home.Scenario({{"udpBlocked", true}, {"readyMs", 50}, {"version", "2025.3.1"}});
  int port = FreePort();
  home.Start(home.QuickArgs(port));
  // The 503 is read only after the dial failure is logged; earlier, it could merely mean that
  // readyMs had not passed yet.
  ASSERT_TRUE(Eventually([&] { return home.Err().find("failed to dial to edge with quic") != std::string::npos; }))
      << home.Err();
  EXPECT_EQ(Get(port, "/ready").status, 503);
  EXPECT_EQ(home.Stop(), 0);

  port = FreePort();
  std::vector<std::string> args = home.QuickArgs(port);
  // The flag and its value go in as a pair, at a place that must not separate another flag from
  // its value.
  args.insert(args.begin() + 2, {"--protocol", "http2"});
  home.Start(args);
  EXPECT_TRUE(Eventually([&] { return Get(port, "/ready").status == 200; })) << home.Err();
  // The first run did log this failure, so the check relies on Err holding the output of the
  // latest start alone.
  EXPECT_EQ(home.Err().find("failed to dial to edge with quic"), std::string::npos) << home.Err();
  EXPECT_EQ(home.Stop(), 0);

  // The scenario's version, 2025.3.1, still applies, so a valid token ends in a usage error before
  // it matters.
  EXPECT_EQ(home.Run(home.TokenArgs(FreePort(), home.WriteToken(Base64(TokenFields().dump())))), 1);
  EXPECT_EQ(home.Err(), "Incorrect Usage: flag provided but not defined: -token-file\n");
}

TEST(CloudflaredStandin, RefusesOtherCommandLinesAndLogsEveryRun) {
  const std::string metrics = "127.0.0.1:" + std::to_string(FreePort());
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"tunnel", "--metrics", metrics, "--url", "http://127.0.0.1:5000"},
      {"tunnel", "--no-autoupdate", "--metrics", "localhost:20241", "--url", "http://127.0.0.1:5000"},
      {"tunnel", "--no-autoupdate", "--metrics", metrics, "--url", "http://localhost:5000"},
      {"tunnel", "--no-autoupdate", "--metrics", metrics, "--url", "http://127.0.0.1:5000", "--protocol"},
      {"tunnel", "--no-autoupdate", "--metrics", metrics, "run", "--token", "abc"},
      {"tunnel", "--no-autoupdate", "run", "--token-file", "/dev/null"},
      {"tunnel", "--no-autoupdate", "--protocol", "udp", "--metrics", metrics, "--url", "http://127.0.0.1:5000"},
  };
  Home home;
  for (const auto& args : refused) {
    SCOPED_TRACE(json(args).dump());
    EXPECT_EQ(home.Run(args), 2);
    EXPECT_FALSE(home.Err().empty());
  }
  std::ifstream log(home.Path() + "/standin-runs.log");
  std::vector<json> runs;
  for (std::string line; std::getline(log, line);) runs.push_back(json::parse(line, nullptr, false));
  // Even a refused run must leave exactly one line, in the order of the runs, so that index i
  // pairs a line with its arguments.
  ASSERT_EQ(runs.size(), refused.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    // A line that isn't JSON parses to a discarded value instead of throwing, and this stops the
    // test before such a value is indexed.
    ASSERT_TRUE(runs[i].is_object()) << runs[i];
    EXPECT_EQ(runs[i].size(), 2u) << runs[i];
    EXPECT_EQ(runs[i]["args"], json(refused[i]));
    // The program must see these two variables and nothing inherited from the test's own
    // environment.
    EXPECT_EQ(testing_support::SortedEnv(runs[i]["env"]),
              testing_support::SortedEnv({"PATH=/usr/bin:/bin", "HOME=" + home.Path()}));
  }
}

}  // namespace
}  // namespace cloudflared_standin
