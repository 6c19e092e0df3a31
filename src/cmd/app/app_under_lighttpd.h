// The built app served by scripts/app-dev (lighttpd in a private mount namespace, with the DSM
// stand-ins at DSM's fixed paths) and called with curl over loopback, the way the package's page
// calls it. Shared by the app's CGI tests. Needs root, lighttpd and curl; a fixture skips where
// mount namespaces or overlays are refused.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/own_network.h"
#include "testing/process.h"

namespace app_cgi_testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kCGIPath = "/webman/3rdparty/Corvane/app.cgi";
inline constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A loopback port nobody listens on at the moment of asking.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// DSM's web-server settings naming its HTTP and HTTPS ports.
inline std::string dsmSettings(int http, int https) {
  return R"({"mainApp":"DSM","version":1,"port":)" + std::to_string(http) + R"(,"ssl":{"port":)" +
         std::to_string(https) + "}}";
}

// The body of a call of `method` with `params`.
inline std::string request(const std::string& method, const Json& params) {
  return Json{{"method", method}, {"params", params}}.dump();
}

struct Reply {
  std::string head;  // status line and header lines, names lowered
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

// The headers of an administrator's call from the page: the session S1 with its token T1.
inline const std::vector<std::string> kAdmin = {"Origin", "Cookie: id=S1", "X-SYNO-TOKEN: T1"};

class AppUnderLighttpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount in a private namespace";
    // lighttpd, the daemon and the feed stand-in on its fixed ports, in a network of their own.
    network_ = std::make_unique<testing_support::OwnNetwork>();
    for (const char* program : {"/usr/sbin/lighttpd", "/usr/bin/curl"}) {
      ASSERT_TRUE(fs::exists(program)) << program << " is missing: scripts/bootstrap installs it";
    }
    ASSERT_FALSE(env("APP_DEV").empty()) << "APP_DEV is not set";
    ASSERT_FALSE(env("CORVANE_BUILD_DIR").empty()) << "CORVANE_BUILD_DIR is not set";
    std::string dir = (fs::temp_directory_path() / "app-cgi-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    fs::create_directories(dir_ / "logs");
    writeFile(dir_ / "modules" / "authenticate.cgi.json",
              R"({"hostname":"nas","sessions":[{"id":"S1","token":"T1","account":"admin"},)"
              R"({"id":"S2","token":"T2","account":"bob"}]})");
    writeFile(dir_ / "tmp" / "corvane-synosdk" / "answers", "admin admin 1\nadmin bob 0\n");

    // The port is free when asked; lighttpd fails to start on the rare one taken meanwhile.
    port_ = freePort();
    ASSERT_NE(port_, 0);
    server_ = std::make_unique<testing_support::Program>(
        "/bin/bash",
        appDevArgs(),
        std::vector<std::string>{kPath}, (dir_ / "logs").string());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!accepts(port_)) {
      if (!server_->Running()) {
        const testing_support::ProgramResult r = server_->Wait(0ms);
        server_.reset();
        if (r.exit_code == 77) GTEST_SKIP() << r.err;
        FAIL() << "app-dev ended with " << r.exit_code << ": " << r.err << log();
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "lighttpd is not listening" << log();
      std::this_thread::sleep_for(20ms);
    }
  }

  // scripts/app-dev's options for this fixture; a test may add its own before the build directory.
  virtual std::vector<std::string> moreAppDevOptions() const { return {}; }
  std::vector<std::string> appDevArgs() const {
    std::vector<std::string> args = {env("APP_DEV"), "--port", std::to_string(port_), "--dir", dir_.string()};
    for (const std::string& option : moreAppDevOptions()) args.push_back(option);
    args.push_back(env("CORVANE_BUILD_DIR"));
    return args;
  }

  void TearDown() override {
    if (server_) {
      // The answer of the last request may be in before its CGI child has exited (a sanitizer
      // build's exit work takes a while), and lighttpd told to stop while a child is still
      // running ends with 1. Let the children finish first, for a few seconds at most.
      const std::string children =
          "/proc/" + std::to_string(server_->pid()) + "/task/" + std::to_string(server_->pid()) + "/children";
      const auto quiet_by = std::chrono::steady_clock::now() + 5s;
      for (;;) {
        std::ifstream list(children);
        std::string first;
        if (!(list >> first) || std::chrono::steady_clock::now() >= quiet_by) break;
        std::this_thread::sleep_for(10ms);
      }
      ::kill(server_->pid(), SIGTERM);
      const testing_support::ProgramResult r = server_->Wait(10s);
      EXPECT_EQ(r.exit_code, 0) << "lighttpd did not stop cleanly: " << r.err;
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  // lighttpd's log, where the app's own log lines (its standard error) land too.
  std::string log() const {
    return "\nlighttpd's log:\n" +
           testing_support::ReadFile((dir_ / "tmp/corvane-app-dev/error.log").string());
  }

  // Starts curl POSTing `body` as JSON to the app with `headers`, where a bare "Origin" stands for
  // the page's own origin (the one lighttpd is reached at).
  std::unique_ptr<testing_support::Program> send(const std::string& body,
                                                 const std::vector<std::string>& headers) const {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {"-sS", "-i", "--max-time", "20", "-H", "Content-Type: application/json"};
    for (const std::string& h : headers) {
      args.push_back("-H");
      args.push_back(h == "Origin" ? "Origin: " + origin : h);
    }
    args.insert(args.end(), {"--data-binary", body, origin + kCGIPath});
    return std::make_unique<testing_support::Program>("/usr/bin/curl", args, std::vector<std::string>{kPath},
                                                      (dir_ / "logs").string());
  }

  // Waits for a call started by send and checks what every answer carries.
  Reply receive(testing_support::Program& curl) const {
    const testing_support::ProgramResult r = curl.Wait(30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Reply reply;
    const size_t split = r.out.find("\r\n\r\n");
    if (split == std::string::npos) {
      ADD_FAILURE() << "no complete response: " << r.out << log();
      return reply;
    }
    reply.head = lower(r.out.substr(0, split + 2));
    reply.body = r.out.substr(split + 4);
    EXPECT_EQ(reply.head.rfind("http/1.1 200 ok\r\n", 0), 0u) << reply.head;
    for (const char* field : {"content-type: application/json\r\n", "cache-control: no-store\r\n",
                              "x-content-type-options: nosniff\r\n"}) {
      EXPECT_NE(reply.head.find(field), std::string::npos) << field << " missing in\n" << reply.head;
    }
    return reply;
  }

  Reply call(const std::string& body, const std::vector<std::string>& headers) const {
    return receive(*send(body, headers));
  }

  // The whole answer to an administrator's call.
  Json answer(const std::string& method, const Json& params) const { return call(request(method, params), kAdmin).json(); }

  // The data of an administrator's successful call.
  Json data(const std::string& method, const Json& params) const {
    Json answer = call(request(method, params), kAdmin).json();
    EXPECT_EQ(answer["success"], true) << method << " " << params.dump() << ": " << answer.dump() << log();
    return answer["data"];
  }

  // DSM's web-server settings as the app reads them (scripts/app-dev binds DIR/www in DSM's place).
  void writeDSMSettings(const std::string& text) const { writeFile(dir_ / "www" / "DSM.json", text); }

  std::unique_ptr<testing_support::OwnNetwork> network_;  // first made, last gone
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<testing_support::Program> server_;
};

}  // namespace app_cgi_testing
