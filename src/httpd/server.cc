#include "httpd/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "httpd/stream.h"

namespace httpd {

using base::Error;
using base::Result;
using base::SteadyClock;
using base::UniqueFd;

struct Server::Connection {
  UniqueFd fd;  // guarded by the server's mu_: closed under it, so Close never meets a reused number
  std::thread thread;
  std::atomic<bool> done{false};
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
  started_ = true;
  listener_ = std::move(listener);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return base::OK();
}

void Server::AcceptLoop() {
  int listen_fd;
  {
    base::MutexLock lock(mu_);
    listen_fd = listener_.Get();
  }
  for (;;) {
    std::array<pollfd, 2> fds{{{listen_fd, POLLIN, 0}, {cancel_fd_.Get(), POLLIN, 0}}};
    const int rc = ::poll(fds.data(), fds.size(), 1000);
    if (rc < 0 && errno != EINTR) {
      Log(fmt::format("poll listener: {}", std::strerror(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    if (rc <= 0 || fds[0].revents == 0) continue;
    UniqueFd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.Valid()) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: back off briefly rather than spin.
      Log(fmt::format("accept: {}", std::strerror(errno)));
      pollfd cancel{cancel_fd_.Get(), POLLIN, 0};
      ::poll(&cancel, 1, 100);
      continue;
    }
    base::MutexLock lock(mu_);
    ReapFinished();
    if (closed_) return;
    auto c = std::make_unique<Connection>();
    Connection* raw = c.get();
    raw->fd = std::move(conn);
    raw->thread = std::thread([this, raw] {
      ServeConnection(raw->fd.Get());
      base::MutexLock done_lock(mu_);
      raw->fd.Reset();
      raw->done = true;
    });
    connections_.push_back(std::move(c));
  }
}

void Server::ReapFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::ServeConnection(int fd) {
  FdStream stream(fd, cancel_fd_.Get());
  boost::beast::flat_buffer buffer;
  for (;;) {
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
  std::thread accept_thread;
  std::list<std::unique_ptr<Connection>> connections;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    accept_thread = std::move(accept_thread_);
  }
  cancel_.Cancel();
  if (cancel_fd_.Valid()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(cancel_fd_.Get(), &one, sizeof(one));
  }
  if (accept_thread.joinable()) accept_thread.join();
  {
    base::MutexLock lock(mu_);
    listener_.Reset();
    connections.swap(connections_);
    for (auto& c : connections) {
      if (c->fd.Valid()) ::shutdown(c->fd.Get(), SHUT_RDWR);
    }
  }
  for (auto& c : connections) c->thread.join();
}

}  // namespace httpd
