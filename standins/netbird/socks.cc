#include "standins/netbird/socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace netbird_standin {

namespace {

// Replies of RFC 1928.
constexpr uint8_t kSucceeded = 0x00;
constexpr uint8_t kRefused = 0x05;

// The limit holds for each recv or send, not for the whole handshake: a side silent for ten
// seconds makes the call fail, which ends the connection.
void SetTimeouts(int fd) {
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

// False on end of stream, error or timeout, even when part of the data came. A size of 0 succeeds
// without reading.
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
    // Without MSG_NOSIGNAL, writing to a connection the other side has closed would raise SIGPIPE
    // and could end the daemon.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The reply to a CONNECT, with 0.0.0.0:0 as the bound address.
void Reply(int fd, uint8_t code) {
  const std::array<uint8_t, 10> reply{5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  WriteFull(fd, reply.data(), reply.size());
}

// Copies both ways, passing on each side's end as a half-close, until both sides ended, either
// fails, or `stop` becomes readable.
void Relay(int a, int b, int stop) {
  std::array<char, 16384> buf{};
  std::array<bool, 2> open{true, true};  // a -> b, b -> a
  while (open[0] || open[1]) {
    // poll skips a negative descriptor and reports no events for it, so a direction that has ended
    // stays quiet while the other goes on.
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
        // Only this direction is over: `to` may still send its answer, as after a request that
        // ends with a half-close.
        open[i] = false;
      } else if (!WriteFull(to, buf.data(), static_cast<size_t>(n))) {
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
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.Valid()) return base::SysError("socket", errno);
  const int one = 1;
  ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener.Get(), SOMAXCONN) != 0) {
    return base::SysError(std::string("listen on ") + (every_address ? "0.0.0.0:" : "127.0.0.1:") + std::to_string(port), errno);
  }
  auto stop = base::EventFd();
  if (!stop.ok()) return stop.error();
  // Built only once the socket and the eventfd exist, so a failure above returns its error with no
  // thread to stop.
  std::unique_ptr<SocksServer> server(new SocksServer(peer, std::move(listener), std::move(*stop)));
  // The thread keeps the raw pointer, which stays good when the unique_ptr moves to the caller.
  // The destructor joins the thread before the members go.
  server->accept_thread_ = std::thread([raw = server.get()] { raw->AcceptLoop(); });
  return server;
}

SocksServer::~SocksServer() { Stop(); }

// The first call does the work. Later ones, the destructor's included, return at once without
// waiting for it.
void SocksServer::Stop() {
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Nothing reads the eventfd, so it stays readable and this one write wakes the accept loop and
  // each relay.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_.Get(), &one, sizeof(one));
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    // The accept thread has ended, so no connection can be added after the swap. Shutting the
    // sockets down wakes threads blocked in a handshake read.
    base::MutexLock lock(mu_);
    connections.swap(connections_);
    for (auto& c : connections) {
      ::shutdown(c->client.Get(), SHUT_RDWR);
      if (c->upstream.Valid()) ::shutdown(c->upstream.Get(), SHUT_RDWR);
    }
  }
  // Joined without the lock, because each thread needs mu_ to set `done` before it ends.
  for (auto& c : connections) c->thread.join();
}

// Joining under mu_ can't deadlock: a thread sets `done` as its last step under the same lock, so
// once it reads true here the thread no longer needs the lock.
void SocksServer::ReapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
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
    // The one-second timeout also reaps, so finished connections give back their descriptors when
    // no new client comes.
    if (rc <= 0 || fds[0].revents == 0) {
      base::MutexLock lock(mu_);
      ReapFinished();
      continue;
    }
    base::UniqueFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.Valid()) continue;
    base::MutexLock lock(mu_);
    ReapFinished();
    if (stopped_) return;
    auto conn = std::make_unique<Connection>();
    conn->client = std::move(fd);
    Connection* raw = conn.get();
    // mu_ is held here until the connection is in the list, so even a thread that finishes at once
    // can't set `done` before that.
    raw->thread = std::thread([this, raw] {
      Serve(*raw);
      // Hang up at once; the descriptors are closed when the connection is reaped.
      ::shutdown(raw->client.Get(), SHUT_RDWR);
      if (raw->upstream.Valid()) ::shutdown(raw->upstream.Get(), SHUT_RDWR);
      base::MutexLock done_lock(mu_);
      raw->done = true;
    });
    connections_.push_back(std::move(conn));
  }
}

void SocksServer::Serve(Connection& conn) {
  const int fd = conn.client.Get();
  SetTimeouts(fd);
  // Greeting: version 5 and the methods offered; only "no authentication" is taken.
  std::array<uint8_t, 255> methods{};
  std::array<uint8_t, 2> head{};
  // The method count is one byte, so at most 255 methods are read, which is just what the array
  // holds.
  if (!ReadFull(fd, head.data(), head.size()) || head[0] != 5 || !ReadFull(fd, methods.data(), head[1]))
    return;
  bool no_auth = false;
  for (size_t i = 0; i < head[1]; ++i) no_auth = no_auth || methods[i] == 0x00;
  const std::array<uint8_t, 2> choice{5, static_cast<uint8_t>(no_auth ? 0x00 : 0xff)};
  if (!WriteFull(fd, choice.data(), choice.size()) || !no_auth) return;

  // Request: version, command, reserved, address type, address, port.
  std::array<uint8_t, 4> req{};
  if (!ReadFull(fd, req.data(), req.size()) || req[0] != 5) return;
  std::string host;
  std::array<uint8_t, 255> addr{};
  if (req[3] == 0x01) {
    std::array<char, INET_ADDRSTRLEN> text{};
    if (!ReadFull(fd, addr.data(), 4) ||
        ::inet_ntop(AF_INET, addr.data(), text.data(), text.size()) == nullptr)
      return;
    host = text.data();
  } else if (req[3] == 0x03) {
    uint8_t len = 0;
    if (!ReadFull(fd, &len, 1) || !ReadFull(fd, addr.data(), len)) return;
    host.assign(addr.begin(), addr.begin() + len);
  } else {
    // Other address types, such as IPv6, are refused without reading the rest of the request.
    return Reply(fd, kRefused);
  }
  std::array<uint8_t, 2> port_bytes{};
  if (!ReadFull(fd, port_bytes.data(), port_bytes.size())) return;
  if (req[1] != 0x01 || !peer_.IsSelf(host)) return Reply(fd, kRefused);

  // Local forwarding: the peer's own address stands for this host's loopback.
  base::UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port comes high byte first: 0x1F 0x90 gives 7936 + 144 = 8080.
  local.sin_port = htons(static_cast<uint16_t>(port_bytes[0] << 8 | port_bytes[1]));
  if (!upstream.Valid() ||
      ::connect(upstream.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return Reply(fd, kRefused);
  }
  SetTimeouts(upstream.Get());
  // Taken before the move below, which leaves `upstream` empty.
  const int up = upstream.Get();
  {
    base::MutexLock lock(mu_);
    conn.upstream = std::move(upstream);
    // Closes the gap with Stop(): either it finds the upstream stored and shuts it down, or its
    // flag is seen here.
    if (stopped_) return;
  }
  Reply(fd, kSucceeded);
  Relay(fd, up, stop_.Get());
}

}  // namespace netbird_standin
