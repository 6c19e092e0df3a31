// The built app as DSM runs it: a CGI program under a real web server. scripts/app-dev serves it
// with lighttpd in a private mount namespace where DSM's fixed paths hold the stand-ins for the
// session CGI and the SDK library, and the calls go in with curl over loopback, the way the
// package's page sends them. Needs root, lighttpd and curl; skips where mount namespaces or
// overlays are refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCGIPath = "/webman/3rdparty/Corvane/app.cgi";
constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A loopback port nobody listens on at the moment of asking.
int freePort() {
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

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct Reply {
  std::string head;  // status line and header lines, names lowered
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

TEST(AppProgram, OutsideCGIItSaysWhereItBelongsAndExits2) {
  const std::string dir = fs::temp_directory_path();
  const testing_support::ProgramResult r = testing_support::RunProgram(env("APP"), {}, {kPath}, dir);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.rfind("Corvane ", 0), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find(": this program runs as the package's DSM CGI; open the app from the DSM main menu.\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

class AppUnderLighttpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount in a private namespace";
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
        std::vector<std::string>{env("APP_DEV"), "--port", std::to_string(port_), "--dir", dir_.string(),
                                 env("CORVANE_BUILD_DIR")},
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

  void TearDown() override {
    if (server_) {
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

  // POSTs `body` as JSON to the app with `headers`, where a bare "Origin" stands for the page's
  // own origin (the one lighttpd is reached at), and checks what every answer carries.
  Reply call(const std::string& body, const std::vector<std::string>& headers) const {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {"-sS", "-i", "--max-time", "20", "-H", "Content-Type: application/json"};
    for (const std::string& h : headers) {
      args.push_back("-H");
      args.push_back(h == "Origin" ? "Origin: " + origin : h);
    }
    args.insert(args.end(), {"--data-binary", body, origin + kCGIPath});
    const testing_support::ProgramResult r =
        testing_support::RunProgram("/usr/bin/curl", args, {kPath}, (dir_ / "logs").string(), 30s);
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

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<testing_support::Program> server_;
};

const std::string kAppStatus = R"({"method":"app.status"})";

TEST_F(AppUnderLighttpd, WithoutACookieNoSessionIsAskedForAndNothingIsWritten) {
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{"Origin"}, std::vector<std::string>{"Origin", "X-SYNO-TOKEN: T1"},
        std::vector<std::string>{"Sec-Fetch-Site: same-origin"}}) {
    SCOPED_TRACE(headers.back());
    const Json answer = call(kAppStatus, headers).json();
    EXPECT_EQ(answer["success"], false) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], "session_required") << answer.dump() << log();
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "var")) << "the data directory was written";
}

TEST_F(AppUnderLighttpd, AppStatusIsForAdministratorsOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string error;  // empty: answered with the administrator's status
  };
  const std::vector<Case> cases = {
      {"an administrator", {"Origin", "Cookie: id=S1", "X-SYNO-TOKEN: T1"}, ""},
      {"by Sec-Fetch-Site", {"Sec-Fetch-Site: same-origin", "Cookie: id=S1", "X-SYNO-TOKEN: T1"}, ""},
      {"not an administrator", {"Origin", "Cookie: id=S2", "X-SYNO-TOKEN: T2"}, "admin_required"},
      {"another session's token", {"Origin", "Cookie: id=S2", "X-SYNO-TOKEN: T1"}, "session_required"},
      {"from another site",
       {"Origin: http://evil.example", "Cookie: id=S1", "X-SYNO-TOKEN: T1"},
       "cross_origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = call(kAppStatus, c.headers).json();
    if (!c.error.empty()) {
      EXPECT_EQ(answer["success"], false) << answer.dump();
      EXPECT_EQ(answer["error"]["code"], c.error) << answer.dump() << log();
      continue;
    }
    ASSERT_EQ(answer["success"], true) << answer.dump() << log();
    const Json& data = answer["data"];
    EXPECT_EQ(data["admin"], true);
    EXPECT_EQ(data["user"], "admin");
    EXPECT_EQ(data["package"], "Corvane");
    // lighttpd starts the CGI as the account it runs as, root here.
    EXPECT_EQ(data["process"]["uid"], 0);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "var")) << "administrators-only needs no entry cache";
}

TEST_F(AppUnderLighttpd, IntegrationStatusComesThroughByteForByte) {
  const Reply reply =
      call(R"({"method":"integration.status"})", {"Origin", "Cookie: id=S1", "X-SYNO-TOKEN: T1"});
  EXPECT_EQ(reply.body,
            R"({"data":{"state":"not-enabled","reason":"not-requested","packageRunning":"unknown",)"
            R"("scheduler":"not-probed"},"success":true})"
            "\n")
      << log();
  EXPECT_NE(reply.head.find("content-length: " + std::to_string(reply.body.size()) + "\r\n"),
            std::string::npos)
      << reply.head;
}

}  // namespace
