#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/spawn.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace cloudflared_standin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kTitle = "Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):";

// Checks `ok` every 20 ms for up to five seconds.
bool Eventually(const std::function<bool()>& ok) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int FreePort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

struct Answer {
  int status = 0;  // 0: no HTTP answer
  std::string body;
};

// GET http://127.0.0.1:port/path with "Connection: close"; every step bounded by two seconds.
Answer Get(int port, const std::string& path) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{2, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.Get(), buf, sizeof(buf), 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  const size_t split = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return {};
  return {std::atoi(raw.c_str() + 9), raw.substr(split + 4)};
}

std::string Base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

json TokenFields() {
  return {{"a", "5ab4e9dfbd435d24068829fda0077963"},
          {"t", "f9e1a7c4-3b2d-4e5f-8a6b-1c2d3e4f5a6b"},
          {"s", Base64(std::string(32, '\x5a'))}};
}

// The stand-in copied once per test run into a directory of its own as `cloudflared`.
const std::string& Cloudflared() {
  static const testing_support::TempDir dir;
  static const std::string path = [] {
    const char* standin = std::getenv("CLOUDFLARED_STANDIN");
    if (standin == nullptr) std::abort();
    std::filesystem::copy_file(standin, dir.path() + "/cloudflared");
    return dir.path() + "/cloudflared";
  }();
  return path;
}

// One HOME and the runs of the stand-in in it; a run still going at the end is killed.
class Home {
 public:
  Home() { std::filesystem::create_directories(home_); }
  ~Home() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& Path() const { return home_; }
  void Scenario(const json& scenario) { std::ofstream(home_ + "/scenario.json") << scenario.dump(); }
  std::string WriteToken(const std::string& content) {
    std::ofstream(home_ + "/token") << content;
    return home_ + "/token";
  }
  std::vector<std::string> QuickArgs(int port) const {
    return {"tunnel", "--no-autoupdate", "--metrics", "127.0.0.1:" + std::to_string(port), "--url",
            "http://127.0.0.1:5000"};
  }
  std::vector<std::string> TokenArgs(int port, const std::string& token_file) const {
    return {"tunnel", "--no-autoupdate", "--metrics", "127.0.0.1:" + std::to_string(port), "run", "--token-file",
            token_file};
  }

  // Starts a run with its standard error in a file of its own.
  void Start(const std::vector<std::string>& args) {
    err_path_ = dir_.path() + "/err." + std::to_string(runs_++);
    auto err = base::Open(err_path_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(err.ok());
    std::vector<std::string> argv{Cloudflared()};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions options;
    options.path = Cloudflared();
    options.argv = argv;
    options.env = {"PATH=/usr/bin:/bin", "HOME=" + home_};
    options.fds = {-1, -1, err->Get()};
    options.death_signal = SIGKILL;
    auto pid = base::Spawn(options);
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    pid_ = *pid;
  }
  // Waits up to five seconds for the run to end: its exit status, or -1.
  int Wait() {
    const auto end = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Run(const std::vector<std::string>& args) {
    Start(args);
    return Wait();
  }
  int Stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    return Wait();
  }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Err() const { return testing_support::ReadFile(err_path_); }

  // The messages of the run's "INF" lines, in order.
  std::vector<std::string> Info() const {
    static const std::regex prefix("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z INF ");
    std::vector<std::string> out;
    std::istringstream in(Err());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, prefix)) out.push_back(m.suffix());
    }
    return out;
  }
  // The box's four lines once they were printed, with the line before them ("" if none).
  std::optional<std::vector<std::string>> Box(std::string* before = nullptr) const {
    const std::vector<std::string> info = Info();
    for (size_t i = 0; i + 4 <= info.size(); ++i) {
      if (info[i].rfind("+-", 0) != 0) continue;
      if (before != nullptr) *before = i > 0 ? info[i - 1] : "";
      return std::vector<std::string>(info.begin() + static_cast<ptrdiff_t>(i), info.begin() + static_cast<ptrdiff_t>(i) + 4);
    }
    return std::nullopt;
  }

 private:
  testing_support::TempDir dir_;
  const std::string home_ = dir_.path() + "/home";
  std::string err_path_;
  int runs_ = 0;
  pid_t pid_ = -1;
};

TEST(CloudflaredStandin, QuickTunnelPrintsItsBoxAndServesMetrics) {
  const std::string long_host =
      "a-host-name-far-too-long-to-fit-under-the-title-line-of-the-box-at-all.trycloudflare.com";
  const std::string long_url = "https://" + long_host;
  struct Case {
    std::string name;
    json scenario;
    std::vector<std::string> box;  // empty: checked by shape
  };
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
    home.Start(home.QuickArgs(port));
    ASSERT_TRUE(Eventually([&] { return home.Box().has_value(); })) << home.Err();
    std::string before;
    const std::vector<std::string> box = *home.Box(&before);
    const std::vector<std::string> info = home.Info();
    EXPECT_EQ(info.at(0), "Starting metrics server on 127.0.0.1:" + std::to_string(port) + "/metrics");
    EXPECT_EQ(info.at(1), "Requesting new quick Tunnel on trycloudflare.com...");

    std::string host = c.scenario.value("host", "");
    if (c.box.empty()) {
      ASSERT_EQ(box[2].rfind("|  https://", 0), 0u) << box[2];
      host = box[2].substr(11, box[2].find(' ', 11) - 11);
      EXPECT_TRUE(std::regex_match(host, std::regex("[a-z]+(-[a-z]+){3}\\.trycloudflare\\.com"))) << host;
    } else {
      EXPECT_EQ(box, c.box);
    }
    if (c.scenario.value("longLine", false)) {
      EXPECT_GT(before.size(), 4096u);
      EXPECT_TRUE(before.ends_with(" https://other-host-name-here.trycloudflare.com"));
    }

    EXPECT_EQ(Get(port, "/quicktunnel").body, json({{"hostname", host}}).dump());
    const Answer health = Get(port, "/healthcheck");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "OK\n");
    EXPECT_EQ(Get(port, "/metrics/nothing").status, 404);
    if (c.scenario.value("readyMs", 0) > 0) {
      const Answer waiting = Get(port, "/ready");
      EXPECT_EQ(waiting.status, 503);
      const json body = json::parse(waiting.body, nullptr, false);
      EXPECT_EQ(body.value("status", 0), 503) << waiting.body;
      EXPECT_EQ(body.value("readyConnections", -1), 0) << waiting.body;
    }
    ASSERT_TRUE(Eventually([&] { return Get(port, "/ready").status == 200; }));
    const json ready = json::parse(Get(port, "/ready").body, nullptr, false);
    EXPECT_EQ(ready.value("status", 0), 200);
    EXPECT_EQ(ready.value("readyConnections", 0), 1);
    EXPECT_TRUE(std::regex_match(ready.value("connectorId", ""),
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
  std::string text = unpadded.dump();
  while (text.size() % 3 != 1) text += ' ';
  std::string no_padding = Base64(text);
  ASSERT_TRUE(no_padding.ends_with("=="));
  no_padding.resize(no_padding.size() - 2);
  const auto with = [](const char* key, const json& value) {
    json fields = TokenFields();
    if (value.is_null()) {
      fields.erase(key);
    } else {
      fields[key] = value;
    }
    return Base64(fields.dump());
  };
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
    EXPECT_EQ(home.Err(), "Provided Tunnel token is not valid.\n");
  }

  Home home;
  const int port = FreePort();
  home.Start(home.TokenArgs(port, home.WriteToken("\n " + Base64(TokenFields().dump()) + "\n")));
  ASSERT_TRUE(Eventually([&] { return Get(port, "/ready").status == 200; })) << home.Err();
  EXPECT_EQ(Get(port, "/quicktunnel").body, R"({"hostname":""})");
  ASSERT_TRUE(Eventually([&] { return home.Err().find(" INF Registered tunnel connection") != std::string::npos; }));
  EXPECT_FALSE(home.Box().has_value());
  EXPECT_EQ(home.Stop(), 0);
}

TEST(CloudflaredStandin, ExitsEarlyWhenTheScenarioSaysSo) {
  Home home;
  home.Scenario({{"exitAfterMs", 300}});
  home.Start(home.QuickArgs(FreePort()));
  EXPECT_EQ(home.Wait(), 1) << home.Err();
}

TEST(CloudflaredStandin, TakenMetricsAddressLeavesTheTunnelWithoutMetrics) {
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
  home.Start(home.QuickArgs(port));
  ASSERT_TRUE(Eventually([&] { return home.Box().has_value(); })) << home.Err();
  EXPECT_TRUE(home.Running());
  const std::string err = home.Err();
  EXPECT_NE(err.find(" WRN "), std::string::npos) << err;
  EXPECT_NE(err.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
  EXPECT_EQ(err.find("Starting metrics server"), std::string::npos) << err;
  EXPECT_EQ(home.Stop(), 0);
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
  ASSERT_EQ(runs.size(), refused.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i], json({{"args", refused[i]}, {"env", json::array({"PATH=/usr/bin:/bin", "HOME=" + home.Path()})}}));
  }
}

}  // namespace
}  // namespace cloudflared_standin
