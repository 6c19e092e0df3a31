/*
 * Accepts SOCKS5 clients and forwards them to services on this host's loopback. Listen binds the
 * port and hands the socket to the kit's server, which runs Serve for a connection; Serve reads
 * the request, asks the Peer whether the target is the peer itself, dials the port and lets Relay
 * copy bytes until both directions end or the server stops. The Peer is held by reference, so it
 * must outlive the server.
 */
#include "standins/netbird/socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace netbird_standin {

namespace {

namespace socks = standin_kit::socks;

// Copies both ways, passing on each side's end as a half-close, until both sides ended, either
// fails, or `stop` becomes readable.
void Relay(int a, int b, int stop) {
  std::array<char, 16384> buf{};
  std::array<bool, 2> open{true, true};  // a -> b, b -> a
  while (open[0] || open[1]) {
    // poll skips a negative descriptor, so a direction that has ended no longer wakes the loop
    // while the other goes on.
    std::array<pollfd, 3> fds{
        {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}, {stop, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
    for (size_t i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) {
        ::shutdown(to, SHUT_WR);
        // Only this direction is over; the other side may still be sending its answer.
        open[i] = false;
      } else if (!socks::WriteFull(to, buf.data(), static_cast<size_t>(n))) {
        return;
      }
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<SocksServer>> SocksServer::Listen(int port, Peer& peer, bool every_address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(every_address ? INADDR_ANY : INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  auto listener = socks::ListenIPv4(
      addr, std::string("listen on ") + (every_address ? "0.0.0.0:" : "127.0.0.1:") + std::to_string(port));
  if (!listener.ok()) return listener.error();
  std::unique_ptr<SocksServer> proxy(new SocksServer(peer));
  return socks::Serving(std::move(proxy), &SocksServer::server_, &SocksServer::Serve, std::move(*listener));
}

void SocksServer::Serve(socks::Server::Connection& conn) {
  const int fd = conn.Client();
  const std::optional<socks::Head> head = socks::ReadHead(fd);
  if (!head) return;
  // IPv4 addresses and names only.
  if (head->type != socks::kIPv4 && head->type != socks::kName) {
    socks::Reply(fd, socks::kRefused);
    return;
  }
  const std::optional<socks::Target> target = socks::ReadTarget(fd, head->type);
  if (!target) return;
  // Command 0x01 is CONNECT.
  if (head->command != 0x01 || !peer_.IsSelf(target->host)) {
    socks::Reply(fd, socks::kRefused);
    return;
  }

  // Local forwarding: the peer's own address stands for this host's loopback.
  base::UniqueFd upstream = socks::DialLoopback(target->port);
  if (!upstream.Valid()) {
    socks::Reply(fd, socks::kRefused);
    return;
  }
  // Taken before the move below empties `upstream`; Relay still needs the number.
  const int up = upstream.Get();
  if (!conn.SetUpstream(std::move(upstream))) return;
  socks::Reply(fd, socks::kSucceeded);
  Relay(fd, up, conn.StopFd());
}

}  // namespace netbird_standin
