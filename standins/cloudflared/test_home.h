// Helpers shared by the tests of the `cloudflared` stand-in: a HOME to run it in, plain HTTP
// requests to its metrics address and small waits. For tests only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/spawn.h"
#include "standins/kit/test_support.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace cloudflared_standin {

using standin_kit::Eventually;
using standin_kit::FreePort;

struct Answer {
  int status = 0;  // 0: no HTTP answer
  std::string body;
};

// GET http://127.0.0.1:port/path with "Connection: close"; every step bounded by two seconds.
inline Answer Get(int port, const std::string& path) {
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
  if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return {};
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.Get(), buf, sizeof(buf), 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  const size_t split = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return {};
  return {std::atoi(raw.c_str() + 9), raw.substr(split + 4)};
}

inline std::string Base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The stand-in copied once per test run into a directory of its own as `cloudflared`.
inline const std::string& Cloudflared() {
  static const testing_support::TempDir dir;
  static const std::string path = standin_kit::CopyStandin(dir.path(), "CLOUDFLARED_STANDIN", {"cloudflared"}) + "/cloudflared";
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
  // The environment every run gets.
  std::vector<std::string> Env() const { return {"PATH=/usr/bin:/bin", "HOME=" + home_}; }
  void Scenario(const nlohmann::json& scenario) {
    std::ofstream(home_ + "/scenario.json") << scenario.dump();
  }
  std::string WriteToken(const std::string& content) {
    std::ofstream(home_ + "/token") << content;
    return home_ + "/token";
  }
  std::vector<std::string> QuickArgs(int port) const {
    return {"tunnel", "--no-autoupdate",      "--metrics", "127.0.0.1:" + std::to_string(port),
            "--url",  "http://127.0.0.1:5000"};
  }
  std::vector<std::string> TokenArgs(int port, const std::string& token_file) const {
    return {"tunnel", "--no-autoupdate", "--metrics", "127.0.0.1:" + std::to_string(port),
            "run",    "--token-file",    token_file};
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
    options.env = Env();
    options.fds = {-1, -1, err->Get()};
    options.death_signal = SIGKILL;
    auto pid = base::Spawn(options);
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    pid_ = *pid;
  }
  // Waits up to five seconds for the run to end: its exit status, or -1.
  int Wait() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  pid_t Pid() const { return pid_; }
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
      return std::vector<std::string>(info.begin() + static_cast<ptrdiff_t>(i),
                                      info.begin() + static_cast<ptrdiff_t>(i) + 4);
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

}  // namespace cloudflared_standin
