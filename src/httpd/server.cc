#include "httpd/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "httpd/stream.h"

namespace httpd {

using base::Error;
using base::Result;
using base::SteadyClock;
using base::UniqueFd;

// The longest a thread waits on the listener before it looks again whether it is still needed.
constexpr std::chrono::milliseconds kLoneWait{60000};

// A connection thread. Its fields are guarded by the server's mu_; the descriptor is closed
// under it, so Close never meets a reused number.
struct Server::Worker {
  UniqueFd fd;        // the connection being served
  bool done = false;  // the thread left its loop: join it
  std::thread thread;
};

Reply PlainText(http::status status, std::string_view text) {
  Reply reply;
  reply.response.result(status);
  reply.response.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.response.set("X-Content-Type-Options", "nosniff");
  reply.response.body() = std::string(text) + "\n";
  return reply;
}

Result<UniqueFd> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return base::NewError("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::SysError("socket", errno);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::SysError("listen unix " + path, errno);
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) return base::SysError("listen unix " + path, errno);
  return fd;
}

Result<UniqueFd> ListenLoopback(int port, int* bound) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::SysError("socket", errno);
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd.Get(), SOMAXCONN) != 0) {
    return base::SysError("listen tcp", errno);
  }
  socklen_t len = sizeof(addr);
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return base::SysError("getsockname", errno);
  if (bound != nullptr) *bound = ntohs(addr.sin_port);
  return fd;
}

namespace {

class BodyReaderImpl final : public BodyReader {
 public:
  BodyReaderImpl(FdStream& stream, boost::beast::flat_buffer& buffer,
                 http::request_parser<http::buffer_body>& parser, std::chrono::milliseconds timeout)
      : stream_(stream), buffer_(buffer), parser_(parser), timeout_(timeout) {}

  Result<std::string> ReadUpTo(size_t limit) override {
    std::string out;
    if (Error err = Read(limit, [&out](const char* data, size_t n) { out.append(data, n); })) return err;
    return out;
  }

  // Reads and discards up to `limit` remaining bytes; true when the body ended within it.
  bool Drain(size_t limit) { return !Read(limit, [](const char*, size_t) {}) && parser_.is_done(); }

 private:
  template <typename Sink>
  Error Read(size_t limit, Sink sink) {
    if (Error err = ContinueIfExpected()) return err;
    stream_.SetDeadline(SteadyClock::now() + timeout_);
    size_t total = 0;
    std::array<char, 8192> chunk{};
    while (!parser_.is_done() && total < limit) {
      const size_t want = std::min(chunk.size(), limit - total);
      parser_.get().body().data = chunk.data();
      parser_.get().body().size = want;
      boost::system::error_code ec;
      http::read(stream_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      const size_t got = want - parser_.get().body().size;
      sink(chunk.data(), got);
      total += got;
      if (ec) return base::NewError("read request body: " + ec.message());
    }
    return base::OK();
  }

  // A client that asked to be told to go on gets "100 Continue" before the body is read.
  Error ContinueIfExpected() {
    if (continued_ || parser_.is_done()) return base::OK();
    continued_ = true;
    const auto expect = parser_.get()[http::field::expect];
    if (!boost::beast::iequals(expect, "100-continue")) return base::OK();
    http::response<http::empty_body> go_on{http::status::continue_, parser_.get().version()};
    stream_.SetDeadline(SteadyClock::now() + timeout_);
    boost::system::error_code ec;
    http::write(stream_, go_on, ec);
    if (ec) return base::NewError("write continue: " + ec.message());
    return base::OK();
  }

  FdStream& stream_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  std::chrono::milliseconds timeout_;
  bool continued_ = false;
};

}  // namespace

namespace {

// What a thread waits on for connections: the listener and the cancel descriptor. Through an
// epoll set of its own that holds the listener exclusively, so a connection wakes one waiting
// thread rather than all of them; through poll when no epoll descriptor can be had.
class ListenerWait {
 public:
  enum Event { kConnection, kCanceled, kNothing, kFailed };

  ListenerWait(int listen_fd, int cancel_fd) : listen_fd_(listen_fd), cancel_fd_(cancel_fd) {
    UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    if (!ep.Valid()) return;
    epoll_event listen{};
    listen.events = EPOLLIN | EPOLLEXCLUSIVE;
    listen.data.fd = listen_fd;
    epoll_event cancel{};
    cancel.events = EPOLLIN;
    cancel.data.fd = cancel_fd;
    if (::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, listen_fd, &listen) != 0 ||
        ::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, cancel_fd, &cancel) != 0) {
      return;
    }
    epoll_ = std::move(ep);
  }

  // Waits at most `timeout_ms`; kFailed leaves errno set.
  Event Wait(int timeout_ms) {
    if (!epoll_.Valid()) {
      std::array<pollfd, 2> fds{{{listen_fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}}};
      const int rc = ::poll(fds.data(), fds.size(), timeout_ms);
      if (rc < 0) return errno == EINTR ? kNothing : kFailed;
      if (fds[1].revents != 0) return kCanceled;
      return rc > 0 && fds[0].revents != 0 ? kConnection : kNothing;
    }
    std::array<epoll_event, 2> events{};
    const int rc = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), timeout_ms);
    if (rc < 0) return errno == EINTR ? kNothing : kFailed;
    Event event = kNothing;
    for (int i = 0; i < rc; ++i) {
      if (events[static_cast<size_t>(i)].data.fd == cancel_fd_) return kCanceled;
      event = kConnection;
    }
    return event;
  }

 private:
  int listen_fd_;
  int cancel_fd_;
  UniqueFd epoll_;
};

}  // namespace

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)), ctx_(base::Context::Background()) {
  Result<UniqueFd> ev = base::EventFd();
  if (ev.ok()) cancel_fd_ = std::move(*ev);
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Server::~Server() { Close(); }

void Server::Log(const std::string& text) const {
  if (options_.log) options_.log(text);
}

Error Server::Serve(UniqueFd listener) {
  if (!cancel_fd_.Valid()) return base::NewError("server event descriptor unavailable");
  base::MutexLock lock(mu_);
  if (started_ || closed_) return base::NewError("server already started or closed");
  // Every waiting thread polls the listener and the one that accepts first serves: the others
  // must not block in accept meanwhile.
  const int flags = ::fcntl(listener.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::SysError("listener non-blocking", errno);
  }
  started_ = true;
  listener_ = std::move(listener);
  StartWorker();
  return base::OK();
}

void Server::StartWorker() {
  ReapFinished();
  auto w = std::make_unique<Worker>();
  Worker* raw = w.get();
  ++waiting_;
  raw->thread = std::thread([this, raw] { WorkerLoop(raw); });
  workers_.push_back(std::move(w));
}

// Waits on the listener, serves the connection it accepts and waits again. The thread that
// accepts starts another when no other is waiting, so a connection is always awaited, also
// while every thread serves a long request. Spare threads beyond spare_threads, and those that
// waited spare_idle in vain while another waits too, end.
void Server::WorkerLoop(Worker* worker) {
  int listen_fd;
  bool alone;  // no other thread waited when this one began to: it has no reason to end
  {
    base::MutexLock lock(mu_);
    listen_fd = listener_.Get();
    alone = waiting_ == 1;
  }
  ListenerWait waiter(listen_fd, cancel_fd_.Get());
  auto waited_since = SteadyClock::now();
  for (;;) {
    const auto wait = alone ? kLoneWait : options_.spare_idle;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(waited_since + wait - SteadyClock::now());
    const ListenerWait::Event event = waiter.Wait(static_cast<int>(std::clamp<int64_t>(left.count(), 0, kLoneWait.count())));
    if (event == ListenerWait::kFailed) {
      Log(fmt::format("wait for connections: {}", std::strerror(errno)));
      break;
    }
    if (event == ListenerWait::kCanceled) break;
    if (event == ListenerWait::kNothing) {
      if (SteadyClock::now() - waited_since < wait) continue;
      base::MutexLock lock(mu_);
      if (waiting_ > 1) {
        // Another thread waits: this one is not needed. The count drops under the same lock
        // that saw it, or two idle spares could both see the other and both end.
        --waiting_;
        worker->done = true;
        return;
      }
      alone = true;
      waited_since = SteadyClock::now();
      continue;
    }
    UniqueFd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.Valid()) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: back off briefly rather than spin.
      Log(fmt::format("accept: {}", std::strerror(errno)));
      pollfd cancel{cancel_fd_.Get(), POLLIN, 0};
      ::poll(&cancel, 1, 100);
      continue;
    }
    int fd;
    {
      base::MutexLock lock(mu_);
      if (closed_) break;
      --waiting_;
      if (waiting_ == 0) StartWorker();
      worker->fd = std::move(conn);
      fd = worker->fd.Get();
    }
    ServeConnection(fd);
    base::MutexLock lock(mu_);
    worker->fd.Reset();
    if (closed_ || waiting_ >= std::max<size_t>(options_.spare_threads, 1)) {
      worker->done = true;
      return;
    }
    alone = ++waiting_ == 1;
    waited_since = SteadyClock::now();
  }
  base::MutexLock lock(mu_);
  --waiting_;
  worker->done = true;
}

void Server::ReapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::ServeConnection(int fd) {
  FdStream stream(fd, cancel_fd_.Get());
  boost::beast::flat_buffer buffer;
  for (;;) {
    if (ctx_.Done()) return;  // closing: no further request
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.SetDeadline(SteadyClock::now() + options_.header_timeout);
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      // A clean end, a client too slow with its headers, or a closing server: just hang up.
      // Anything else is a malformed request.
      if (ec != http::error::end_of_stream && ec != boost::asio::error::eof &&
          ec != boost::asio::error::timed_out && ec != boost::asio::error::operation_aborted &&
          ec.category() != boost::system::system_category()) {
        Reply bad = PlainText(http::status::bad_request, "400 Bad Request");
        bad.response.keep_alive(false);
        bad.response.prepare_payload();
        stream.SetDeadline(SteadyClock::now() + options_.write_timeout);
        http::write(stream, bad.response, ec);
      }
      return;
    }

    BodyReaderImpl body(stream, buffer, parser, options_.body_timeout);
    Reply reply;
    {  // the request's context ends with its handler
      auto [req_ctx, cancel_req] = base::WithCancel(ctx_);
      Request request{parser.get().base(), body, req_ctx};
      try {
        reply = handler_(request);
      } catch (const std::exception& e) {
        Log(fmt::format("handler failed: {}", e.what()));
        reply = PlainText(http::status::internal_server_error, "internal error");
        reply.response.keep_alive(false);
      } catch (...) {
        Log("handler failed");
        reply = PlainText(http::status::internal_server_error, "internal error");
        reply.response.keep_alive(false);
      }
    }

    const bool reusable = parser.keep_alive() && reply.response.keep_alive() != false &&
                          body.Drain(options_.drain_limit);
    reply.response.version(parser.get().version());
    reply.response.keep_alive(reusable);
    reply.response.prepare_payload();
    stream.SetDeadline(SteadyClock::now() + options_.write_timeout);
    http::write(stream, reply.response, ec);
    if (reply.after_write) reply.after_write();
    if (ec || !reusable) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

void Server::Close() {
  std::list<std::unique_ptr<Worker>> workers;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    workers.swap(workers_);
    for (auto& w : workers) {
      if (w->fd.Valid()) ::shutdown(w->fd.Get(), SHUT_RDWR);
    }
  }
  cancel_.Cancel();
  if (cancel_fd_.Valid()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(cancel_fd_.Get(), &one, sizeof(one));
  }
  for (auto& w : workers) w->thread.join();
  base::MutexLock lock(mu_);
  listener_.Reset();
}

}  // namespace httpd
