/*
 * Builds the JSON answers a daemon's handler returns and runs the control socket it answers on.
 * ServeControl passes the handler an eventfd with each request; ExitAfterReply arranges for it to
 * be written after the answer, which wakes ServeControl's wait. A signal wakes the same wait, and
 * either way the server is closed before the caller's stop runs.
 */
#include "standins/kit/daemon_reply.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/fd.h"

namespace standin_kit {

namespace http = boost::beast::http;

httpd::Reply JSONReply(http::status status, std::string body) {
  httpd::Reply reply;
  reply.response.result(status);
  reply.response.set(http::field::content_type, "application/json");
  reply.response.body() = std::move(body);
  return reply;
}

httpd::Reply Refusal(const base::Error& err) {
  ErrorReply reply{base::ErrorCode(err), err.message()};
  http::status status = http::status::conflict;
  if (reply.Code.empty()) {
    reply.Code = "internal";
    status = http::status::internal_server_error;
  } else if (reply.Code == "io") {
    status = http::status::internal_server_error;
  } else if (reply.Code == "bad-request") {
    status = http::status::bad_request;
  } else if (reply.Code == "not-found") {
    status = http::status::not_found;
  } else if (reply.Code == "bad-key") {
    status = http::status::unauthorized;
  }
  return JSONReply(status, base::json::Encode(reply));
}

httpd::Reply Done(const base::Error& err) { return err ? Refusal(err) : JSONReply(http::status::ok, "{}"); }

httpd::Reply NotFound() { return JSONReply(http::status::not_found, R"({"code":"not-found","error":"not found"})"); }

Asked AskedOf(const httpd::Request& req) {
  const auto method = req.header.method();
  return {std::string(req.header.target()), method == http::verb::get, method == http::verb::post};
}

httpd::Reply ExitAfterReply(httpd::Request& req, int crash_fd) {
  ExitRequest last;
  if (base::Error err = ReadBody(req, last, EmptyBody::kNoMembers)) return Refusal(err);
  httpd::Reply reply = JSONReply(http::status::ok, "{}");
  // Runs after this function has returned, so it holds its own copy of the text. An eventfd takes
  // writes of eight bytes, hence the uint64_t.
  reply.after_write = [crash_fd, said = last.Output] {
    if (!said.empty()) std::fprintf(stderr, "%s\n", said.c_str());
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(crash_fd, &one, sizeof(one));
  };
  return reply;
}

base::Result<int> ServeControl(const std::string& socket_path, int signal_fd, const ControlHandler& handle,
                               const std::function<void()>& stop) {
  // Binding to a path that already exists fails, so a file left by a crash must go first; ENOENT
  // just means there was none.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return base::NewError(std::string("remove stale socket: ") + std::strerror(errno));
  }
  auto listener = httpd::ListenUnix(socket_path);
  if (!listener.ok()) return listener.error();
  auto crash = base::EventFd();
  if (!crash.ok()) return crash.error();
  httpd::Server server([&handle, crash_fd = crash->Get()](httpd::Request& req) { return handle(req, crash_fd); });
  if (base::Error err = server.Serve(std::move(*listener))) return err;
  std::array<pollfd, 2> wait{{{signal_fd, POLLIN, 0}, {crash->Get(), POLLIN, 0}}};
  // A timeout (0) or an interrupted poll (-1) waits again; only a positive count, with revents set
  // on at least one descriptor, goes on.
  while (::poll(wait.data(), wait.size(), 1000) <= 0) {
  }
  server.Close();
  stop();
  // Checked first, so a crash that coincides with a signal still returns 1 and keeps the file.
  if (wait[1].revents != 0) return 1;  // the crash leaves the socket file behind
  ::unlink(socket_path.c_str());
  return 0;
}

}  // namespace standin_kit
