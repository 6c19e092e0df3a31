// The stand-in node's SOCKS5 server (no authentication, CONNECT only): a connection to the
// node's name or address on a served public port reaches the local service behind it, with TLS
// terminated by the node certificate when the port serves HTTPS. One thread per connection.
// Stop() may be called from any thread but one; the server is not reusable after it.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"
#include "standins/tailscale/node.h"

namespace tailscale_standin {

class SocksServer {
 public:
  // Listens on `address` ("IPv4:port"; port 0 picks a free one).
  static base::Result<std::unique_ptr<SocksServer>> Listen(const std::string& address, Node& node);
  ~SocksServer();
  SocksServer(const SocksServer&) = delete;
  SocksServer& operator=(const SocksServer&) = delete;

  // The address listened on, "IPv4:port".
  const std::string& Address() const { return address_; }
  // Stops accepting, ends every connection and waits for their threads.
  void Stop() EXCLUDES(mu_);

 private:
  struct Connection {
    base::UniqueFd client;
    base::UniqueFd upstream;
    std::thread thread;
    bool done = false;
  };

  SocksServer(Node& node, base::UniqueFd listener, base::UniqueFd stop, std::string address, TLSContext client_tls,
              TLSContext verifying_tls)
      : node_(node),
        listener_(std::move(listener)),
        stop_(std::move(stop)),
        address_(std::move(address)),
        client_tls_(std::move(client_tls)),
        verifying_tls_(std::move(verifying_tls)) {}

  void AcceptLoop() EXCLUDES(mu_);
  void Serve(Connection& conn) EXCLUDES(mu_);
  void ReapFinished() REQUIRES(mu_);

  Node& node_;
  const base::UniqueFd listener_;
  const base::UniqueFd stop_;  // an eventfd, readable once stopping
  const std::string address_;
  const TLSContext client_tls_;     // for https+insecure:// targets
  const TLSContext verifying_tls_;  // for https:// targets
  std::thread accept_thread_;

  base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::list<std::unique_ptr<Connection>> connections_ GUARDED_BY(mu_);
};

}  // namespace tailscale_standin
