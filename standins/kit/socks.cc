/*
 * Speaks the server side of SOCKS5 over blocking sockets and runs one thread per client. The
 * accept loop's threads set timeouts and greet the client, then call the route, which can use
 * ReadHead, ReadTarget and Reply in that order and register its upstream socket. mu_ guards the
 * connection list, the stopped flag, each upstream and each done flag; Stop shuts the sockets down
 * to unblock the threads, then joins them.
 */
#include "standins/kit/socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace standin_kit::socks {

void SetTimeouts(int fd) {
  // Bounds each recv or send, not the whole exchange: after ten seconds without progress the call
  // fails and ReadFull or WriteFull returns false.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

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
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the process.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Reply(int fd, uint8_t code) {
  const std::array<uint8_t, 10> reply{5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  return WriteFull(fd, reply.data(), reply.size());
}

bool Greet(int fd) {
  std::array<uint8_t, 255> methods{};
  std::array<uint8_t, 2> head{};
  // The count is one byte, so at most 255 methods fit the array; a count of zero reads nothing
  // more and is refused with 0xff.
  if (!ReadFull(fd, head.data(), head.size()) || head[0] != 5 || !ReadFull(fd, methods.data(), head[1])) return false;
  bool no_auth = false;
  for (size_t i = 0; i < head[1]; ++i) no_auth = no_auth || methods[i] == 0x00;
  const std::array<uint8_t, 2> choice{5, static_cast<uint8_t>(no_auth ? 0x00 : 0xff)};
  return WriteFull(fd, choice.data(), choice.size()) && no_auth;
}

std::optional<Head> ReadHead(int fd) {
  std::array<uint8_t, 4> req{};
  if (!ReadFull(fd, req.data(), req.size()) || req[0] != 5) return std::nullopt;
  return Head{req[1], req[3]};
}

std::optional<Target> ReadTarget(int fd, uint8_t type) {
  Target target;
  std::array<uint8_t, 256> addr{};
  if (type == kIPv4 || type == kIPv6) {
    const bool v4 = type == kIPv4;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (!ReadFull(fd, addr.data(), v4 ? 4 : 16) ||
        ::inet_ntop(v4 ? AF_INET : AF_INET6, addr.data(), text.data(), text.size()) == nullptr) {
      return std::nullopt;
    }
    target.host = text.data();
  } else if (type == kName) {
    uint8_t len = 0;
    if (!ReadFull(fd, &len, 1) || !ReadFull(fd, addr.data(), len)) return std::nullopt;
    target.host.assign(addr.begin(), addr.begin() + len);
  } else {
    return std::nullopt;
  }
  std::array<uint8_t, 2> port{};
  if (!ReadFull(fd, port.data(), port.size())) return std::nullopt;
  // Network byte order: bytes 0x01 and 0xBB give 1 * 256 + 187 = 443.
  target.port = port[0] << 8 | port[1];
  return target;
}

base::Result<base::UniqueFd> ListenIPv4(sockaddr_in& addr, const std::string& shown) {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.Valid()) return base::SysError("socket", errno);
  const int one = 1;
  ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener.Get(), SOMAXCONN) != 0) {
    return base::SysError(shown, errno);
  }
  // With port 0 in addr the kernel picks one; reading the name back gives the caller the real
  // port.
  socklen_t len = sizeof(addr);
  if (::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::SysError("getsockname", errno);
  }
  return listener;
}

base::UniqueFd DialLoopback(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) return {};
  SetTimeouts(fd.Get());
  return fd;
}

bool Server::Connection::SetUpstream(base::UniqueFd upstream) {
  // Stored under mu_ so that Stop either finds this socket and shuts it down or has already set
  // stopped_, and false tells the caller the server is stopping.
  base::MutexLock lock(server_.mu_);
  upstream_ = std::move(upstream);
  return !server_.stopped_;
}

base::Result<std::unique_ptr<Server>> Server::Start(base::UniqueFd listener, Route route) {
  auto stop = base::EventFd();
  if (!stop.ok()) return stop.error();
  std::unique_ptr<Server> server(new Server(std::move(listener), std::move(*stop), std::move(route)));
  server->accept_thread_ = std::thread([raw = server.get()] { raw->AcceptLoop(); });
  return server;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Wakes the accept loop; once it is joined, no connection can be added behind the swap below.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_.Get(), &one, sizeof(one));
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    base::MutexLock lock(mu_);
    connections.swap(connections_);
    for (auto& c : connections) {
      ::shutdown(c->client_.Get(), SHUT_RDWR);
      if (c->upstream_.Valid()) ::shutdown(c->upstream_.Get(), SHUT_RDWR);
    }
  }
  // Joined without mu_, which each connection thread takes before it ends; holding it here would
  // deadlock.
  for (auto& c : connections) c->thread_.join();
}

void Server::ReapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    // done_ is set under mu_ as a thread's last step, so joining here with mu_ held cannot wait on
    // a thread that still needs it.
    if ((*it)->done_) {
      (*it)->thread_.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::AcceptLoop() {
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
    if (stopped_) return;
    std::unique_ptr<Connection> conn(new Connection(*this, std::move(fd)));
    Connection* raw = conn.get();
    // mu_ stays held until the connection is on the list, so a thread that finishes at once cannot
    // mark itself done before thread_ is set.
    raw->thread_ = std::thread([this, raw] {
      SetTimeouts(raw->Client());
      if (Greet(raw->Client())) route_(*raw);
      // Hang up at once; the descriptors are closed when the connection is reaped.
      base::MutexLock done_lock(mu_);
      ::shutdown(raw->client_.Get(), SHUT_RDWR);
      if (raw->upstream_.Valid()) ::shutdown(raw->upstream_.Get(), SHUT_RDWR);
      raw->done_ = true;
    });
    connections_.push_back(std::move(conn));
  }
}

}  // namespace standin_kit::socks
