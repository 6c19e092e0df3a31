/*
 * Runs a small HTTPS server with one listening port and one thread per host. Each thread accepts a
 * connection, reads one request, looks up a route or handler, writes the scripted answer with its
 * fault or pacing, and closes. Routes, handlers and request records sit in maps guarded by one
 * mutex, so tests can change or read them while the threads serve. Start opens the ports before it
 * launches threads, and the destructor raises `stop` and joins them before that shared state goes
 * away.
 */
#include "standins/feed/feed.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>

#include "base/strings.h"

namespace feed {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

Response Redirect(const std::string& location, int status) {
  Response r;
  r.status = status;
  r.headers = {{"Location", location}};
  return r;
}

// Returns the first match in arrival order; a missing header and an empty one look the same to the
// caller.
std::string Request::Header(std::string_view name) const {
  const std::string want = base::ToLower(name);
  for (const auto& [key, value] : headers) {
    if (base::ToLower(key) == want) return value;
  }
  return "";
}

struct Server::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  // Filled before the threads start and left unchanged afterwards, which is why the threads and
  // Host read it without the mutex.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  base::Mutex mu;
  // Keyed by host index and target, so the same path can have different answers on different
  // hosts.
  std::map<std::pair<int, std::string>, Response> routes GUARDED_BY(mu);
  std::map<std::pair<int, std::string>, int> hits GUARDED_BY(mu);
  std::map<int, std::string> agents GUARDED_BY(mu);
  std::map<int, std::string> targets GUARDED_BY(mu);
  std::map<int, Handler> handlers GUARDED_BY(mu);

  void loop(int i) {
    tcp::acceptor& acceptor = *acceptors[static_cast<size_t>(i)];
    while (!stop) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // The acceptor is non-blocking so that an idle thread comes back here and notices `stop`.
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec) continue;
      // Served on this same thread, so a slow or stalled answer holds up later connections to this
      // host but not to the others.
      serve(i, std::move(socket));
    }
  }

  // Stops early when the server is being torn down.
  void pause(std::chrono::milliseconds total) {
    const auto end = std::chrono::steady_clock::now() + total;
    while (!stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void serve(int i, tcp::socket socket) {
    boost::system::error_code ec;
    socket.non_blocking(false, ec);
    const timeval limit{2, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    const std::string target(req.target());
    Response r;
    bool found = false;
    Handler handler;
    {
      base::MutexLock lock(mu);
      // Counted under the full target, query included, and before the lookup, so requests that end
      // in 404 count too. Connections that fail in the handshake or while being read do not.
      ++hits[{i, target}];
      agents[i] = std::string(req[http::field::user_agent]);
      targets[i] = target;
      // The exact target first, then the path alone (answers that ignore their query).
      auto it = routes.find({i, target});
      // Without a '?', find gives npos and substr returns the whole target, so this merely repeats
      // the first lookup.
      if (it == routes.end()) it = routes.find({i, target.substr(0, target.find('?'))});
      if (it != routes.end()) {
        // Copied, so the answer goes out without the lock and a concurrent Set affects later
        // requests only.
        r = it->second;
        found = true;
      } else if (const auto h = handlers.find(i); h != handlers.end()) {
        handler = h->second;
      }
    }
    // Called after the lock is released, so a handler may itself use Set or Hits.
    if (!found && handler) {
      Request request;
      request.method = std::string(req.method_string());
      request.target = target;
      for (const auto& field : req) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = std::move(req.body());
      r = handler(request);
      found = true;
    }
    if (!found) r.status = 404;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\nConnection: close\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    size_t declared = r.body.size();
    // Promises 100 bytes that never come: a 50-byte body is declared as 150.
    if (r.fault == Fault::kShortBody) declared += 100;
    head += "Content-Length: " + (r.fault == Fault::kHugeLength ? std::string("1099511627776") : std::to_string(declared)) +
            "\r\n\r\n";
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return;
    // A stall sends half, rounded down, while the declared length stays that of the whole body.
    const size_t first = r.fault == Fault::kStall ? r.body.size() / 2 : r.body.size();
    if (r.pace.count() > 0) {
      constexpr size_t kPieces = 20;
      // Adding 1 keeps the step above zero for tiny bodies and the count at 20 or fewer: 1000
      // bytes go as 19 pieces of 51 and one of 31. Bodies under 20 bytes take fewer pieces and so
      // less than the full pace.
      const size_t piece = first / kPieces + 1;
      for (size_t at = 0; at < first && !ec && !stop; at += piece) {
        asio::write(stream, asio::buffer(r.body.data() + at, std::min(piece, first - at)), ec);
        pause(r.pace / kPieces);
      }
    } else {
      asio::write(stream, asio::buffer(r.body.data(), first), ec);
    }
    if (r.fault == Fault::kStall) pause(r.stall);
    stream.shutdown(ec);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Server>> Server::Start(const std::string& cert, const std::string& key, int hosts,
                                                    const std::vector<uint16_t>& ports) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->tls.use_certificate_chain_file(cert, ec);
  if (!ec) impl->tls.use_private_key_file(key, ssl::context::pem, ec);
  if (ec) return base::NewError("feed stand-in: certificate: " + ec.message());
  for (int i = 0; i < hosts; ++i) {
    auto acceptor = std::make_unique<tcp::acceptor>(impl->io);
    acceptor->open(tcp::v4(), ec);
    // Port 0 lets the system choose, also for hosts beyond the end of a shorter list.
    const uint16_t port = static_cast<size_t>(i) < ports.size() ? ports[static_cast<size_t>(i)] : 0;
    // Must precede bind; it lets a fixed port be bound again soon after an earlier run.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) acceptor->listen(16, ec);
    if (!ec) acceptor->non_blocking(true, ec);
    if (ec) return base::NewError("feed stand-in: listen: " + ec.message());
    impl->acceptors.push_back(std::move(acceptor));
  }
  // The threads keep this plain pointer; it stays valid because moving the unique_ptr does not
  // move the Impl.
  Impl* raw = impl.get();
  for (int i = 0; i < hosts; ++i) impl->threads.emplace_back([raw, i] { raw->loop(i); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  impl_->stop = true;
  // Destroying a joinable std::thread ends the process, and the threads still use the Impl until
  // they return.
  for (std::thread& t : impl_->threads) t.join();
}

std::string Server::Host(int i) const {
  // Asks the socket, since the port may have been chosen by the system. `i` must be below the host
  // count given to Start.
  return "127.0.0.1:" + std::to_string(impl_->acceptors[static_cast<size_t>(i)]->local_endpoint().port());
}

void Server::Set(int i, const std::string& target, Response response) {
  base::MutexLock lock(impl_->mu);
  impl_->routes[{i, target}] = std::move(response);
}

// An empty handler brings back the 404 for unmatched targets.
void Server::SetHandler(int i, Handler handler) {
  base::MutexLock lock(impl_->mu);
  impl_->handlers[i] = std::move(handler);
}

int Server::Hits(int i, const std::string& target) {
  base::MutexLock lock(impl_->mu);
  // A target that was not requested yet gives 0.
  return impl_->hits[{i, target}];
}

std::string Server::LastTarget(int i) {
  base::MutexLock lock(impl_->mu);
  return impl_->targets[i];
}

std::string Server::LastUserAgent(int i) {
  base::MutexLock lock(impl_->mu);
  return impl_->agents[i];
}

}  // namespace feed
