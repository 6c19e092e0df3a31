// The stand-in daemon's SOCKS5 proxy (no authentication, CONNECT only): while the peer is
// connected, a connection to its NetBird address or name reaches the same port on 127.0.0.1,
// as netstack's local forwarding does. One thread per connection. Stop() may be called from
// any thread but one; the server is not reusable after it.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"
#include "standins/netbird/peer.h"

namespace netbird_standin {

class SocksServer {
 public:
  // Listens on 127.0.0.1 at `port`.
  // On 127.0.0.1, or on every address with `every_address` (as releases before 0.74.7 do).
  static base::Result<std::unique_ptr<SocksServer>> Listen(int port, Peer& peer, bool every_address = false);
  ~SocksServer();
  SocksServer(const SocksServer&) = delete;
  SocksServer& operator=(const SocksServer&) = delete;

  // Stops accepting, ends every connection and waits for their threads.
  void Stop() EXCLUDES(mu_);

 private:
  struct Connection {
    base::UniqueFd client;
    base::UniqueFd upstream;
    std::thread thread;
    bool done = false;
  };

  SocksServer(Peer& peer, base::UniqueFd listener, base::UniqueFd stop)
      : peer_(peer), listener_(std::move(listener)), stop_(std::move(stop)) {}

  void AcceptLoop() EXCLUDES(mu_);
  void Serve(Connection& conn) EXCLUDES(mu_);
  void ReapFinished() REQUIRES(mu_);

  Peer& peer_;
  const base::UniqueFd listener_;
  const base::UniqueFd stop_;  // an eventfd, readable once stopping
  std::thread accept_thread_;

  base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::list<std::unique_ptr<Connection>> connections_ GUARDED_BY(mu_);
};

}  // namespace netbird_standin
