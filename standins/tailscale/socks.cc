/*
 * Listens on an IPv4 address and carries SOCKS connections to the loopback ports behind the node's
 * served public ports. Serve takes one connection from request to hangup: it reads the target,
 * asks the node for a route, dials the local service, starts TLS on either end as the route says,
 * and hands both ends to Relay. The success reply goes out before TLS starts towards the client,
 * because the client begins its handshake only after that reply. Side hides whether an end speaks
 * TLS, so Relay treats both alike.
 */
#include "standins/tailscale/socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>

namespace tailscale_standin {

namespace {

namespace socks = standin_kit::socks;
using socks::WriteFull;

struct SSLFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One end of a relayed connection: a socket, with TLS over it or not. Automatic retries are
// off, so a TLS record that carries no data (a session ticket) never blocks a read.
class Side {
 public:
  // Borrows the descriptor: Side shuts it down but never closes it, so its owner must keep it open
  // while the Side is in use.
  explicit Side(int fd) : fd_(fd) {}

  int Fd() const { return fd_; }

  // `verify_ip`, when given, is the address the peer's certificate must name.
  bool StartTLS(SSL_CTX* ctx, bool server, const std::string& verify_ip = "") {
    ssl_.reset(SSL_new(ctx));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return false;
    // The expected address has to be set before the handshake, since the certificate is checked
    // during it.
    if (!verify_ip.empty() && !VerifyAddress(ssl_.get(), verify_ip)) return false;
    // Relay serves both directions from one thread, so a read that waited for the next record
    // would stall the other direction too.
    SSL_clear_mode(ssl_.get(), SSL_MODE_AUTO_RETRY);
    const int rc = server ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get());
    // Remembered for Close, because SSL_shutdown is an error on a connection whose handshake did
    // not finish.
    handshaken_ = rc == 1;
    return handshaken_;
  }

  // Bytes OpenSSL has already decrypted no longer make the socket readable, so poll cannot report
  // them and Relay asks here.
  bool Pending() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }

  // Bytes read, 0 when a TLS record brought no data, -1 at the end or on failure.
  ssize_t Read(char* data, size_t size) {
    if (!ssl_) {
      for (;;) {
        const ssize_t n = ::recv(fd_, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // An orderly end (0) becomes -1 as well, since callers take 0 to mean "no data yet".
        return n > 0 ? n : -1;
      }
    }
    const int n = SSL_read(ssl_.get(), data, static_cast<int>(size));
    if (n > 0) return n;
    const int err = SSL_get_error(ssl_.get(), n);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }

  bool Write(const char* data, size_t size) {
    if (!ssl_) return WriteFull(fd_, data, size);
    while (size > 0) {
      const int n = SSL_write(ssl_.get(), data, static_cast<int>(size));
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      // A retry passes the same pointer and length, as OpenSSL requires of a repeated SSL_write.
      const int err = SSL_get_error(ssl_.get(), n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
    }
    return true;
  }

  // Says goodbye (close_notify over TLS) and hangs up both ways.
  void Close() {
    if (ssl_ && handshaken_) SSL_shutdown(ssl_.get());
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::unique_ptr<SSL, SSLFree> ssl_;
  bool handshaken_ = false;
};

// Copies both ways until either side ends or `stop` becomes readable.
void Relay(Side& a, Side& b, int stop) {
  std::array<char, 16384> buf{};
  for (;;) {
    std::array<pollfd, 3> fds{{{a.Fd(), POLLIN, 0}, {b.Fd(), POLLIN, 0}, {stop, POLLIN, 0}}};
    // With decrypted bytes waiting, poll only looks and returns; otherwise it sleeps for up to a
    // second.
    const int timeout = a.Pending() || b.Pending() ? 0 : 1000;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    // Checked before any copying, so a stop wins over data that is ready.
    if (fds[2].revents != 0) return;
    for (const auto& [from, to, revents] : {std::tuple<Side*, Side*, short>{&a, &b, fds[0].revents}, {&b, &a, fds[1].revents}}) {
      if (revents == 0 && !from->Pending()) continue;
      const ssize_t n = from->Read(buf.data(), buf.size());
      if (n < 0) return;
      if (n > 0 && !to->Write(buf.data(), static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<SocksServer>> SocksServer::Listen(const std::string& address, Node& node) {
  const size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  int port = -1;
  if (colon != std::string::npos) {
    const char* begin = address.data() + colon + 1;
    const char* end = address.data() + address.size();
    const auto [at, ec] = std::from_chars(begin, end, port);
    if (ec != std::errc() || at != end || begin == end) port = -1;
  }
  // Without a colon the port is still -1, so the test ends before the address is cut at it.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return base::NewError("invalid SOCKS5 address " + address);
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));
  auto listener = socks::ListenIPv4(addr, "listen " + address);
  if (!listener.ok()) return listener.error();
  auto client_tls = MakeTrustingClientTLS();
  if (!client_tls.ok()) return client_tls.error();
  auto verifying_tls = MakeVerifyingClientTLS();
  if (!verifying_tls.ok()) return verifying_tls.error();
  // The port comes from addr, not from the text, so that port 0 is reported as the port picked;
  // this relies on ListenIPv4 storing it there.
  const std::string bound = address.substr(0, colon) + ":" + std::to_string(ntohs(addr.sin_port));
  std::unique_ptr<SocksServer> proxy(new SocksServer(node, bound, std::move(*client_tls), std::move(*verifying_tls)));
  return socks::Serving(std::move(proxy), &SocksServer::server_, &SocksServer::Serve, std::move(*listener));
}

void SocksServer::Serve(socks::Server::Connection& conn) {
  const int fd = conn.Client();
  Side down(fd);
  const std::optional<socks::Head> head = socks::ReadHead(fd);
  if (!head) return down.Close();
  if (head->command != 0x01) {
    socks::Reply(fd, socks::kCommandNotSupported);
    return down.Close();
  }
  if (head->type != socks::kIPv4 && head->type != socks::kName && head->type != socks::kIPv6) {
    socks::Reply(fd, socks::kAddressNotSupported);
    return down.Close();
  }
  const std::optional<socks::Target> target = socks::ReadTarget(fd, head->type);
  if (!target) return down.Close();

  // The route holds its own reference to the TLS context, so the context lasts for this connection
  // even if the entry is removed meanwhile.
  const std::optional<Route> route = node_.Resolve(target->host, target->port);
  if (!route) {
    socks::Reply(fd, socks::kRefused);
    return down.Close();
  }
  base::UniqueFd upstream_fd = socks::DialLoopback(route->Local.Port);
  if (!upstream_fd.Valid()) {
    socks::Reply(fd, socks::kRefused);
    return down.Close();
  }
  // Takes the descriptor's number before the move below empties upstream_fd; from then on the
  // connection owns the socket.
  Side up(upstream_fd.Get());
  if (!conn.SetUpstream(std::move(upstream_fd))) return down.Close();
  if (route->Local.TLS && route->Local.Verify) {
    // The real daemon is an HTTP proxy: a backend whose certificate fails verification gets
    // the client a 502.
    if (!up.StartTLS(verifying_tls_.get(), /*server=*/false, "127.0.0.1")) {
      up.Close();
      // The failure is reported inside HTTP, so the SOCKS request must succeed first and the
      // client must get its TLS when the port serves HTTPS.
      if (socks::Reply(fd, socks::kSucceeded) && (!route->ServerTLS || down.StartTLS(route->ServerTLS.get(), /*server=*/true))) {
        static const std::string kBadGateway =
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n";
        std::array<char, 4096> request{};
        (void)down.Read(request.data(), request.size());
        (void)down.Write(kBadGateway.data(), kBadGateway.size());
      }
      return down.Close();
    }
  } else if (route->Local.TLS && !up.StartTLS(client_tls_.get(), /*server=*/false)) {
    // The client has had no reply yet, so a failed handshake with the local service can still be
    // reported as a refusal.
    socks::Reply(fd, socks::kRefused);
    up.Close();
    return down.Close();
  }
  // TLS on the two ends is independent: a port served over plain HTTP has no ServerTLS, even when
  // its local service speaks TLS.
  if (!socks::Reply(fd, socks::kSucceeded) || (route->ServerTLS && !down.StartTLS(route->ServerTLS.get(), /*server=*/true))) {
    up.Close();
    return down.Close();
  }
  Relay(down, up, conn.StopFd());
  up.Close();
  down.Close();
}

}  // namespace tailscale_standin
