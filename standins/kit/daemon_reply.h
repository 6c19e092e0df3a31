// How the client stand-ins' daemons serve their control socket: JSON replies, refusals as
// ErrorReply with the HTTP status their code stands for, request bodies decoded leniently, and
// the serving itself until a signal or a test's crash. Plain functions; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "httpd/server.h"
#include "standins/kit/control.h"

namespace standin_kit {

// Request bodies are at most this large.
inline constexpr size_t kBodyLimit = size_t{64} * 1024;

httpd::Reply JSONReply(boost::beast::http::status status, std::string body);

// The refusal for `err` by its code: none → "internal" (500), "io" 500, "bad-request" 400,
// "not-found" 404, "bad-key" 401, any other 409.
httpd::Reply Refusal(const base::Error& err);

// 200 with "{}" without an error, else its refusal.
httpd::Reply Done(const base::Error& err);

// 404 in the daemons' error form.
httpd::Reply NotFound();

// A request's target and method, as the handlers match them.
struct Asked {
  std::string target;
  bool get = false;
  bool post = false;
};
Asked AskedOf(const httpd::Request& req);

// The answer to "/test/exit": once it is written, the body's "output" (an empty body has none)
// goes to stderr and `crash_fd` is written, so that the daemon ends as after a crash (exit
// status 1, the socket file left behind) once ServeControl has closed the server and no
// finished connection thread goes unjoined. A body that cannot be read is refused.
httpd::Reply ExitAfterReply(httpd::Request& req, int crash_fd);

// Whether an empty body is a request without members or a malformed one.
enum class EmptyBody { kNoMembers, kMalformed };

// Decodes the request's body into `out` (members it does not name are kept); "bad-request"
// when it cannot be read or decoded.
template <typename T>
base::Error ReadBody(httpd::Request& req, T& out, EmptyBody empty = EmptyBody::kMalformed) {
  auto body = req.body.ReadUpTo(kBodyLimit);
  if (!body.ok()) return base::Coded("bad-request", body.error().message());
  if (body->empty() && empty == EmptyBody::kNoMembers) return base::OK();
  if (base::Error err = base::json::Decode(*body, out, base::json::Mode::kLenient)) {
    return base::Coded("bad-request", err.message());
  }
  return base::OK();
}

// Serves `handle` on a unix socket at `socket_path` (a stale file there removed first) until
// `signal_fd` turns readable or a handler writes to the crash eventfd it is handed; then
// closes the server and runs `stop`. 0 after a signal (the socket file removed), 1 after a
// crash (the file left behind, as a killed daemon leaves it); an error when serving could not
// start.
using ControlHandler = std::function<httpd::Reply(httpd::Request& req, int crash_fd)>;
base::Result<int> ServeControl(const std::string& socket_path, int signal_fd, const ControlHandler& handle,
                               const std::function<void()>& stop);

}  // namespace standin_kit
