/*
 * Accepts SOCKS5 clients, asks the node where the requested host and port lead, and relays bytes
 * to that port on loopback. One thread accepts and starts a thread per connection; that thread
 * negotiates, connects, sets up TLS on either side as the route asks, and then copies data until
 * an end or a stop. The connection list, the stopped flag, the done flags and the upstream
 * descriptors are shared under mu_. Stopping relies on an eventfd that wakes the polling threads
 * and on shutting down sockets to wake the blocked ones.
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

// Replies of RFC 1928.
constexpr uint8_t kSucceeded = 0x00;
// Sent when the node has no route for the target, when the local service does not accept the
// connection, and when an unverified TLS handshake with it fails.
constexpr uint8_t kRefused = 0x05;
constexpr uint8_t kCommandNotSupported = 0x07;
constexpr uint8_t kAddressNotSupported = 0x08;

struct SSLFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The limit is ten seconds for a single blocking call, not for the whole exchange. It ends a
// negotiation with a silent client; an idle relay waits in poll instead and is not cut off by it.
void SetTimeouts(int fd) {
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

// Succeeds only with exactly `size` bytes. An early end, an error or the receive timeout gives
// false, and a size of 0 succeeds without touching the socket.
bool ReadFull(int fd, uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the process. A short send just moves `p` forward and loops.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The reply to a CONNECT, with 0.0.0.0:0 as the bound address.
bool Reply(int fd, uint8_t code) {
  // The fourth byte, 1, says an IPv4 address follows: four address bytes, then two for the port. A
  // refusal is thus 05 05 00 01 and six zeros.
  const std::array<uint8_t, 10> reply{5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  return WriteFull(fd, reply.data(), reply.size());
}

// One end of a relayed connection: a socket, with TLS over it or not. Automatic retries are
// off, so a TLS record that carries no data (a session ticket) never blocks a read.
class Side {
 public:
  // Side borrows the descriptor and does not close it; the Connection owns it and must outlive the
  // Side.
  explicit Side(int fd) : fd_(fd) {}

  int Fd() const { return fd_; }

  // `verify_ip`, when given, is the address the peer's certificate must name.
  bool StartTLS(SSL_CTX* ctx, bool server, const std::string& verify_ip = "") {
    // Blocks for the handshake on the same descriptor. The expected address and the mode are set
    // first because they have to be in force while it runs.
    ssl_.reset(SSL_new(ctx));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return false;
    if (!verify_ip.empty() && !VerifyAddress(ssl_.get(), verify_ip)) return false;
    SSL_clear_mode(ssl_.get(), SSL_MODE_AUTO_RETRY);
    const int rc = server ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get());
    handshaken_ = rc == 1;
    return handshaken_;
  }

  // Tells of decrypted bytes already held inside the SSL object, which poll cannot see on the
  // socket.
  bool Pending() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }

  // Bytes read, 0 when a TLS record brought no data, -1 at the end or on failure.
  ssize_t Read(char* data, size_t size) {
    if (!ssl_) {
      for (;;) {
        const ssize_t n = ::recv(fd_, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? n : -1;
      }
    }
    const int n = SSL_read(ssl_.get(), data, static_cast<int>(size));
    if (n > 0) return n;
    const int err = SSL_get_error(ssl_.get(), n);
    // The two WANT results mean no data yet rather than an end, so the caller goes back to
    // polling. Other results, a close_notify among them, count as the end.
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }

  bool Write(const char* data, size_t size) {
    if (!ssl_) return WriteFull(fd_, data, size);
    while (size > 0) {
      // After a WANT result the loop calls again with the same pointer and length, as OpenSSL
      // requires of a repeated write; both advance only once bytes were taken.
      const int n = SSL_write(ssl_.get(), data, static_cast<int>(size));
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      const int err = SSL_get_error(ssl_.get(), n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
    }
    return true;
  }

  // Says goodbye (close_notify over TLS) and hangs up both ways.
  void Close() {
    // SSL_shutdown is valid only after a completed handshake. The descriptor itself stays open, so
    // its number cannot be reused while Stop may still call shutdown on it.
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
    // With decrypted bytes waiting the poll must not sleep, because the socket may never become
    // readable again for them.
    const int timeout = a.Pending() || b.Pending() ? 0 : 1000;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
    for (const auto& [from, to, revents] : {std::tuple<Side*, Side*, short>{&a, &b, fds[0].revents}, {&b, &a, fds[1].revents}}) {
      // Hang-up and error events also lead to the read, which then reports the end. After an
      // interrupted poll the revents are still 0, so the loop simply starts over.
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
    // The whole rest after the last colon must be a number: "80x" leaves `at` short of the end and
    // is rejected, as is an empty port. Without any colon the port stays -1, so the check below
    // fails before it uses substr.
    if (ec != std::errc() || at != end || begin == end) port = -1;
  }
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return base::NewError("invalid SOCKS5 address " + address);
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.Valid()) return base::SysError("socket", errno);
  const int one = 1;
  ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener.Get(), SOMAXCONN) != 0) {
    return base::SysError("listen " + address, errno);
  }
  socklen_t len = sizeof(addr);
  // Reads back the port actually bound, which is how a request for port 0 ends up with a usable
  // address.
  if (::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::SysError("getsockname", errno);
  }
  auto stop = base::EventFd();
  if (!stop.ok()) return stop.error();
  auto client_tls = MakeTrustingClientTLS();
  if (!client_tls.ok()) return client_tls.error();
  auto verifying_tls = MakeVerifyingClientTLS();
  if (!verifying_tls.ok()) return verifying_tls.error();
  const std::string bound = address.substr(0, colon) + ":" + std::to_string(ntohs(addr.sin_port));
  std::unique_ptr<SocksServer> server(
      new SocksServer(node, std::move(listener), std::move(*stop), bound, std::move(*client_tls), std::move(*verifying_tls)));
  // The thread starts only once the object is complete. It holds the raw pointer, which stays the
  // same when the unique_ptr is returned.
  server->accept_thread_ = std::thread([raw = server.get()] { raw->AcceptLoop(); });
  return server;
}

SocksServer::~SocksServer() { Stop(); }

void SocksServer::Stop() {
  {
    base::MutexLock lock(mu_);
    // Only the first call does the work; a later or concurrent one returns at once without waiting
    // for the threads.
    if (stopped_) return;
    stopped_ = true;
  }
  const uint64_t one = 1;
  // The eventfd is never read, so it stays readable and this single write wakes the accept loop
  // and the relays alike.
  [[maybe_unused]] const ssize_t n = ::write(stop_.Get(), &one, sizeof(one));
  // Joining the accept thread first ensures that no connection is added after the list is taken
  // below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    base::MutexLock lock(mu_);
    connections.swap(connections_);
    for (auto& c : connections) {
      ::shutdown(c->client.Get(), SHUT_RDWR);
      if (c->upstream.Valid()) ::shutdown(c->upstream.Get(), SHUT_RDWR);
    }
  }
  // Joined without mu_, because each connection thread takes it as its last step to set `done`.
  // The local list keeps the Connection objects alive until then.
  for (auto& c : connections) c->thread.join();
}

void SocksServer::ReapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    // `done` is set under mu_ at the very end of the thread, and the caller holds mu_ here, so the
    // thread has already let go of the lock and the join is short.
    if ((*it)->done) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void SocksServer::AcceptLoop() {
  for (;;) {
    std::array<pollfd, 2> fds{{{listener_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}}};
    const int rc = ::poll(fds.data(), fds.size(), 1000);
    if (fds[1].revents != 0) return;
    if (rc <= 0 || fds[0].revents == 0) {
      base::MutexLock lock(mu_);
      ReapFinished();
      continue;
    }
    base::UniqueFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.Valid()) continue;
    base::MutexLock lock(mu_);
    ReapFinished();
    // Stop may have begun since the poll. Leaving here drops the new socket before it gets a
    // thread.
    if (stopped_) return;
    auto conn = std::make_unique<Connection>();
    conn->client = std::move(fd);
    Connection* raw = conn.get();
    // mu_ is held from here through push_back, so the thread cannot mark itself done before it is
    // in the list.
    raw->thread = std::thread([this, raw] {
      Serve(*raw);
      base::MutexLock done_lock(mu_);
      raw->done = true;
    });
    connections_.push_back(std::move(conn));
  }
}

void SocksServer::Serve(Connection& conn) {
  const int fd = conn.client.Get();
  SetTimeouts(fd);
  Side down(fd);
  // Greeting: version 5 and the methods offered; only "no authentication" is taken.
  std::array<uint8_t, 255> methods{};
  std::array<uint8_t, 2> head{};
  // The count is one byte, so at most 255 methods arrive and fit the array. A count of 0 reads
  // nothing and ends in the 0xff answer.
  if (!ReadFull(fd, head.data(), head.size()) || head[0] != 5 || !ReadFull(fd, methods.data(), head[1])) {
    return down.Close();
  }
  bool no_auth = false;
  for (size_t i = 0; i < head[1]; ++i) no_auth = no_auth || methods[i] == 0x00;
  const std::array<uint8_t, 2> choice{5, static_cast<uint8_t>(no_auth ? 0x00 : 0xff)};
  if (!WriteFull(fd, choice.data(), choice.size()) || !no_auth) return down.Close();

  // Request: version, command, reserved, address type, address, port.
  std::array<uint8_t, 4> req{};
  if (!ReadFull(fd, req.data(), req.size()) || req[0] != 5) return down.Close();
  if (req[1] != 0x01) {
    Reply(fd, kCommandNotSupported);
    return down.Close();
  }
  std::string host;
  std::array<uint8_t, 256> addr{};
  if (req[3] == 0x01 || req[3] == 0x04) {
    const bool v4 = req[3] == 0x01;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (!ReadFull(fd, addr.data(), v4 ? 4 : 16) ||
        ::inet_ntop(v4 ? AF_INET : AF_INET6, addr.data(), text.data(), text.size()) == nullptr) {
      return down.Close();
    }
    host = text.data();
  } else if (req[3] == 0x03) {
    uint8_t len = 0;
    // The length byte allows 255 at most, within the 256 bytes of `addr`. The name may be empty
    // and is passed on as it came.
    if (!ReadFull(fd, &len, 1) || !ReadFull(fd, addr.data(), len)) return down.Close();
    host.assign(addr.begin(), addr.begin() + len);
  } else {
    Reply(fd, kAddressNotSupported);
    return down.Close();
  }
  std::array<uint8_t, 2> port_bytes{};
  if (!ReadFull(fd, port_bytes.data(), port_bytes.size())) return down.Close();
  // The port is in network order: 01 bb gives 1 * 256 + 187 = 443.
  const int port = port_bytes[0] << 8 | port_bytes[1];

  const std::optional<Route> route = node_.Resolve(host, port);
  if (!route) {
    Reply(fd, kRefused);
    return down.Close();
  }
  base::UniqueFd upstream_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(static_cast<uint16_t>(route->Local.Port));
  if (!upstream_fd.Valid() || ::connect(upstream_fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    Reply(fd, kRefused);
    return down.Close();
  }
  SetTimeouts(upstream_fd.Get());
  Side up(upstream_fd.Get());
  {
    // Publishing the descriptor and checking stopped_ under one lock leaves no gap: either Stop
    // finds the upstream socket and shuts it down, or this thread sees the flag and leaves. `up`
    // keeps using the same descriptor, now owned by `conn`.
    base::MutexLock lock(mu_);
    conn.upstream = std::move(upstream_fd);
    if (stopped_) return down.Close();
  }
  if (route->Local.TLS && route->Local.Verify) {
    // The real daemon is an HTTP proxy: a backend whose certificate fails verification gets
    // the client a 502.
    if (!up.StartTLS(verifying_tls_.get(), /*server=*/false, "127.0.0.1")) {
      up.Close();
      // The tunnel is reported as open and the client's TLS is accepted first, since the 502 has
      // to travel inside the connection as an HTTP answer.
      if (Reply(fd, kSucceeded) && (!route->ServerTLS || down.StartTLS(route->ServerTLS.get(), /*server=*/true))) {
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
    Reply(fd, kRefused);
    up.Close();
    return down.Close();
  }
  // The local service's TLS is already up, so its failure could still be told in the SOCKS reply.
  // The client's handshake must follow the reply, because the client starts TLS only once the
  // tunnel is granted.
  if (!Reply(fd, kSucceeded) || (route->ServerTLS && !down.StartTLS(route->ServerTLS.get(), /*server=*/true))) {
    up.Close();
    return down.Close();
  }
  Relay(down, up, stop_.Get());
  up.Close();
  down.Close();
}

}  // namespace tailscale_standin
