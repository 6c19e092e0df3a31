// The stand-in node's SOCKS5 server (no authentication, CONNECT only): a connection to the
// node's name or address on a served public port reaches the local service behind it, with TLS
// terminated by the node certificate when the port serves HTTPS. One thread per connection.
// Stop() may be called from any thread but one; the server is not reusable after it.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "standins/kit/socks.h"
#include "standins/tailscale/node.h"

namespace tailscale_standin {

class SocksServer {
 public:
  // Listens on `address` ("IPv4:port"; port 0 picks a free one).
  static base::Result<std::unique_ptr<SocksServer>> Listen(const std::string& address, Node& node);
  SocksServer(const SocksServer&) = delete;
  SocksServer& operator=(const SocksServer&) = delete;

  // The address listened on, "IPv4:port".
  const std::string& Address() const { return address_; }
  // Stops accepting, ends every connection and waits for their threads.
  void Stop() { server_->Stop(); }

 private:
  SocksServer(Node& node, std::string address, TLSContext client_tls, TLSContext verifying_tls)
      : node_(node),
        address_(std::move(address)),
        client_tls_(std::move(client_tls)),
        verifying_tls_(std::move(verifying_tls)) {}
  void Serve(standin_kit::socks::Server::Connection& conn);

  Node& node_;
  const std::string address_;
  const TLSContext client_tls_;     // for https+insecure:// targets
  const TLSContext verifying_tls_;  // for https:// targets
  std::unique_ptr<standin_kit::socks::Server> server_;  // last, so it stops first
};

}  // namespace tailscale_standin
