// The client stand-ins' SOCKS5 proxies (no authentication, CONNECT only): a server that accepts
// and runs each connection on a thread of its own with the stand-in's own routing, and the
// protocol's pieces that routing reads and answers with. Stop() may be called from any thread
// but a connection's own; the server is not reusable after it. The helpers are plain functions.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"

namespace standin_kit::socks {

// Replies of RFC 1928.
inline constexpr uint8_t kSucceeded = 0x00;
inline constexpr uint8_t kRefused = 0x05;
inline constexpr uint8_t kCommandNotSupported = 0x07;
inline constexpr uint8_t kAddressNotSupported = 0x08;

// Address types of a request.
inline constexpr uint8_t kIPv4 = 0x01;
inline constexpr uint8_t kName = 0x03;
inline constexpr uint8_t kIPv6 = 0x04;

// Ten seconds for every read and write on `fd`.
void SetTimeouts(int fd);
bool ReadFull(int fd, uint8_t* data, size_t size);
bool WriteFull(int fd, const void* data, size_t size);
// The reply to a CONNECT, with 0.0.0.0:0 as the bound address.
bool Reply(int fd, uint8_t code);

// Reads the greeting (version 5 and the methods offered) and answers it: true when "no
// authentication" was offered and taken.
bool Greet(int fd);

// A request's version, command, reserved byte and address type; nullopt when it cannot be read
// or is not version 5.
struct Head {
  uint8_t command = 0;
  uint8_t type = 0;
};
std::optional<Head> ReadHead(int fd);

// The address of `type` (kIPv4, kName or kIPv6) as text and the port after it; nullopt when it
// cannot be read (or `type` is none of those).
struct Target {
  std::string host;
  int port = 0;
};
std::optional<Target> ReadTarget(int fd, uint8_t type);

// A listening TCP socket at `addr` (IPv4; port 0 picks a free one, which `addr` then holds);
// the error names the address as `shown`.
base::Result<base::UniqueFd> ListenIPv4(sockaddr_in& addr, const std::string& shown);

// A connection to 127.0.0.1 at `port`, with the timeouts set; invalid when it fails.
base::UniqueFd DialLoopback(int port);

class Server {
 public:
  // One accepted connection, as its routing sees it.
  class Connection {
   public:
    int Client() const { return client_.Get(); }
    // Readable once the server stops.
    int StopFd() const { return server_.stop_.Get(); }
    // Hands over the upstream socket so that Stop can end it too; false once stopping (the
    // routing should end then).
    bool SetUpstream(base::UniqueFd upstream) EXCLUDES(server_.mu_);

   private:
    friend class Server;
    explicit Connection(Server& server, base::UniqueFd client) : server_(server), client_(std::move(client)) {}
    Server& server_;
    base::UniqueFd client_;
    base::UniqueFd upstream_;  // under server_.mu_ once the thread runs
    std::thread thread_;
    bool done_ = false;  // under server_.mu_
  };
  using Route = std::function<void(Connection&)>;

  // Accepts on `listener` and runs `route` for each connection after its greeting; both sockets
  // are hung up when `route` returns.
  static base::Result<std::unique_ptr<Server>> Start(base::UniqueFd listener, Route route);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, ends every connection and waits for their threads.
  void Stop() EXCLUDES(mu_);

 private:
  Server(base::UniqueFd listener, base::UniqueFd stop, Route route)
      : listener_(std::move(listener)), stop_(std::move(stop)), route_(std::move(route)) {}

  void AcceptLoop() EXCLUDES(mu_);
  void ReapFinished() REQUIRES(mu_);

  const base::UniqueFd listener_;
  const base::UniqueFd stop_;  // an eventfd, readable once stopping
  const Route route_;
  std::thread accept_thread_;

  base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::list<std::unique_ptr<Connection>> connections_ GUARDED_BY(mu_);
};

// Starts `proxy`'s server on `listener`, each connection routed to its `serve` member, and
// keeps the server in its `slot` member (declared last, so that it stops first).
template <typename Proxy>
base::Result<std::unique_ptr<Proxy>> Serving(std::unique_ptr<Proxy>&& proxy, std::unique_ptr<Server> Proxy::*slot,
                                             void (Proxy::*serve)(Server::Connection&), base::UniqueFd listener) {
  Proxy* raw = proxy.get();
  auto server = Server::Start(std::move(listener), [raw, serve](Server::Connection& conn) { (raw->*serve)(conn); });
  if (!server.ok()) return server.error();
  (*raw).*slot = std::move(*server);
  return base::Result<std::unique_ptr<Proxy>>(std::move(proxy));
}

}  // namespace standin_kit::socks
