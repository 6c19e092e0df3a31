// The stand-in daemon's SOCKS5 proxy (no authentication, CONNECT only): while the peer is
// connected, a connection to its NetBird address or name reaches the same port on 127.0.0.1,
// as netstack's local forwarding does. One thread per connection. Stop() may be called from
// any thread but one; the server is not reusable after it.
#pragma once

#include <memory>

#include "base/result.h"
#include "standins/kit/socks.h"
#include "standins/netbird/peer.h"

namespace netbird_standin {

class SocksServer {
 public:
  // Listens on 127.0.0.1 at `port`.
  // On 127.0.0.1, or on every address with `every_address` (as releases before 0.74.7 do).
  static base::Result<std::unique_ptr<SocksServer>> Listen(int port, Peer& peer, bool every_address = false);
  SocksServer(const SocksServer&) = delete;
  SocksServer& operator=(const SocksServer&) = delete;

  // Stops accepting, ends every connection and waits for their threads.
  void Stop() { server_->Stop(); }

 private:
  explicit SocksServer(Peer& peer) : peer_(peer) {}
  void Serve(standin_kit::socks::Server::Connection& conn);

  Peer& peer_;
  std::unique_ptr<standin_kit::socks::Server> server_;  // last, so it stops first
};

}  // namespace netbird_standin
