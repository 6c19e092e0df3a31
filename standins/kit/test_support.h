// What the client stand-ins' tests share: short waits, a free loopback port, the stand-in
// program copied under the names it answers to, a client's home with its daemon, a SOCKS5
// client, and a loopback service for their proxies to reach. For tests only; one thread each.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace standin_kit {

// The names every stand-in test uses.
using nlohmann::json;
using testing_support::Program;
using testing_support::ProgramResult;

// Checks `ok` every 20 ms for up to five seconds.
inline bool Eventually(const std::function<bool()>& ok) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A loopback port that was free when asked; 0 when none could be had.
inline int FreePort() {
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

// The program that the environment variable `variable` names, copied into `dir` once under each
// of `names`; the directory. Aborts when the variable is not set (CTest sets it).
inline std::string CopyStandin(const std::string& dir, const char* variable, std::initializer_list<const char*> names) {
  const char* standin = std::getenv(variable);
  if (standin == nullptr) std::abort();
  for (const char* name : names) std::filesystem::copy_file(standin, dir + "/" + name);
  return dir;
}

// A client's directory for one test: its home inside, the daemon's socket named
// `socket_name` beside it, a free SOCKS5 port, and the environment (HOME and PATH; a test adds
// what its client reads). The daemon is started from `program` and must answer on the socket.
class TestHome {
 public:
  explicit TestHome(const std::string& socket_name) : socket_(dir_.path() + "/" + socket_name) {
    std::filesystem::create_directories(home_);
    const char* path = std::getenv("PATH");
    env_ = {"HOME=" + home_, std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
  }

  const std::string& Dir() const { return dir_.path(); }
  const std::string& Home() const { return home_; }
  const std::string& Socket() const { return socket_; }
  int SocksPort() const { return socks_port_; }
  std::vector<std::string>& Env() { return env_; }

  void Scenario(const nlohmann::json& scenario) { std::ofstream(home_ + "/scenario.json") << scenario.dump(); }

  // Starts the daemon and waits until it answers.
  bool StartDaemon(const std::string& program, const std::vector<std::string>& args) {
    daemon_ = std::make_unique<testing_support::Program>(program, args, env_, dir_.path());
    return Eventually([&] { return testing_support::RawRequest(socket_, "GET", "/status", "").status == 200; });
  }
  testing_support::ProgramResult Stop(int signal = SIGTERM) {
    ::kill(daemon_->pid(), signal);
    return daemon_->Wait(std::chrono::seconds(5));
  }
  testing_support::ProgramResult WaitDaemon() { return daemon_->Wait(std::chrono::seconds(5)); }

  // A run of `program` in the home's environment, ended after `limit`.
  testing_support::ProgramResult RunIn(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit) {
    return testing_support::RunProgram(program, args, env_, dir_.path(), limit);
  }
  std::unique_ptr<testing_support::Program> LaunchIn(const std::string& program, const std::vector<std::string>& args) {
    return std::make_unique<testing_support::Program>(program, args, env_, dir_.path());
  }
  // The status of a POST to the daemon's control socket.
  int Post(const std::string& path, const std::string& body = "") {
    return testing_support::RawRequest(socket_, "POST", path, body).status;
  }

 private:
  testing_support::TempDir dir_;
  const std::string home_ = dir_.path() + "/home";
  const std::string socket_;
  const int socks_port_ = FreePort();
  std::vector<std::string> env_;
  std::unique_ptr<testing_support::Program> daemon_;
};

// What a SOCKS5 client sends and reads: the "no authentication" method offered, and the
// replies to a CONNECT that succeeded or was refused (bound address 0.0.0.0:0).
inline const std::string kNoAuth("\x00", 1);
inline const std::string kSucceeded("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
inline const std::string kRefused("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);

// Opens a SOCKS5 connection: the greeting offering `methods`, then (when the method was taken)
// a CONNECT with `address` (type byte first) and `port`. The bytes answered come in `reply`.
inline base::UniqueFd Socks(int socks_port, const std::string& methods, const std::string& address, int port,
                     std::string& reply) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{5, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(socks_port));
  reply.clear();
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return fd;
  auto exchange = [&](const std::string& out, size_t want) {
    ::send(fd.Get(), out.data(), out.size(), MSG_NOSIGNAL);
    std::string in(want, '\0');
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::recv(fd.Get(), in.data() + got, want - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    in.resize(got);
    return in;
  };
  reply = exchange(std::string("\x05", 1) + static_cast<char>(methods.size()) + methods, 2);
  if (reply != std::string("\x05\x00", 2)) return fd;
  const std::string request = std::string("\x05\x01\x00", 3) + address + static_cast<char>(port >> 8) +
                              static_cast<char>(port & 0xff);
  reply = exchange(request, 10);
  return fd;
}

// A name as a SOCKS5 address: its type byte, length and bytes.
inline std::string Domain(const std::string& name) {
  return std::string("\x03", 1) + static_cast<char>(name.size()) + name;
}

// A loopback HTTP service, over TLS with `tls`, answering every request with one fixed response
// ("hello from nas"). Serves until destroyed.
class LocalService {
 public:
  explicit LocalService(SSL_CTX* tls = nullptr) : tls_(tls) {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_.Get(), 8) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~LocalService() {
    stop_ = true;
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{listener_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      base::UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      const timeval limit{5, 0};
      ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      SSL* ssl = nullptr;
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, conn.Get());
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          continue;
        }
      }
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof(buf))
                                     : static_cast<int>(::recv(conn.Get(), buf, sizeof(buf), 0));
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nhello from nas";
      if (ssl != nullptr) {
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
        SSL_free(ssl);
      } else {
        ::send(conn.Get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
  }

  SSL_CTX* tls_;
  base::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace standin_kit
