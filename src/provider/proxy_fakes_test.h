// Test doubles around proxies: free loopback ports, Debian's microsocks as a real SOCKS5
// proxy, web servers on loopback, and a proxy that answers with scripted bytes. For tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "httpd/server.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace provider::testing_fakes {

using namespace std::chrono_literals;

// A loopback port that nothing listens on now.
inline int FreePort() {
  int port = 0;
  base::Result<base::UniqueFd> l = httpd::ListenLoopback(0, &port);
  return l.ok() ? port : 0;
}

inline bool Listening(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// microsocks on a loopback port, with extra arguments.
class Microsocks {
 public:
  explicit Microsocks(const testing_support::TempDir& dir, std::vector<std::string> extra = {}) : port_(FreePort()) {
    std::vector<std::string> args = {"-i", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<testing_support::Program>("/usr/bin/microsocks", args, std::vector<std::string>{},
                                                       dir.path());
    for (int i = 0; i < 200 && !Listening(port_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Microsocks() { ::kill(proc_->pid(), SIGTERM); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::unique_ptr<testing_support::Program> proc_;
};

// The DSM stand-in's web API on a loopback port, or any other handler.
class WebServer {
 public:
  explicit WebServer(httpd::Handler handler) : server_(std::move(handler)) {
    base::Result<base::UniqueFd> l = httpd::ListenLoopback(0, &port_);
    if (l.ok()) (void)server_.Serve(std::move(*l));
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  httpd::Server server_;
};

// A proxy that accepts one client, reads its greeting and request, then writes `reply`.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string reply) {
    base::Result<base::UniqueFd> l = httpd::ListenLoopback(0, &port_);
    listener_ = std::move(*l);
    thread_ = std::thread([this, reply = std::move(reply)] {
      base::UniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[512];
      if (::read(client.Get(), buf, 3) != 3) return;
      if (::write(client.Get(), "\x05\x00", 2) != 2) return;
      if (::read(client.Get(), buf, sizeof(buf)) <= 0) return;
      if (::write(client.Get(), reply.data(), reply.size()) < 0) return;
      std::this_thread::sleep_for(100ms);
    });
  }
  ~ScriptedProxy() { thread_.join(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  base::UniqueFd listener_;
  std::thread thread_;
};

}  // namespace provider::testing_fakes
