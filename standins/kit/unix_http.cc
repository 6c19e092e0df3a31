/*
 * Makes one HTTP/1.1 exchange per call on a fresh unix socket connection, turning each failed step
 * into an error that says where it stopped, while an answer of any HTTP status counts as a result
 * that the caller must judge.
 */
#include "standins/kit/unix_http.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "httpd/stream.h"

namespace standin_kit {

namespace http = boost::beast::http;

base::Result<Answer> Call(const Daemon& daemon, http::verb method, const std::string& target, const std::string& body) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The test is >= because the copy below brings no terminator: the zeroed `addr` must keep one
  // zero byte after the path.
  if (daemon.socket.size() >= sizeof(addr.sun_path)) return base::NewError("socket path too long");
  std::memcpy(addr.sun_path, daemon.socket.data(), daemon.socket.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::SysError("socket", errno);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::SysError(daemon.connect_words + " " + daemon.socket, errno);
  }
  httpd::FdStream stream(fd.Get(), -1);
  // One point in time, set once, bounds the write and the read together.
  stream.SetDeadline(base::SteadyClock::now() + daemon.timeout);
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, daemon.host);
  if (method == http::verb::post) req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Derives Content-Length from the body, so it must come after the body is set.
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(stream, req, ec);
  if (ec) return base::NewError("write request: " + ec.message());
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return base::NewError("read answer: " + ec.message());
  return Answer{res.result_int(), res.body()};
}

void Print(FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace standin_kit
