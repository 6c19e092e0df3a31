/*
 * Turns one CGI call into an api::Request, runs the handler, and writes its response as a CGI
 * reply. The variables become the method, target, headers and peer address, while the body stays
 * unread until the handler asks for it. The reply is written in one piece after the handler
 * returns, so nothing is sent while it runs.
 */
#include "app/entry/cgi.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>

#include "base/strings.h"

namespace appentry {

using base::Error;
using base::Result;

namespace {

// Standard input up to the request's declared length.
class stdinBody final : public httpd::BodyReader {
 public:
  stdinBody(int fd, size_t length) : fd_(fd), left_(length) {}
  // Returns fewer bytes than asked when the declared length is used up or the input ends early; an
  // empty result is how the end shows.
  Result<std::string> ReadUpTo(size_t limit) override {
    std::string out;
    while (out.size() < limit && left_ > 0) {
      char buf[16384];
      // The smallest of three bounds wins: with a limit of 20,000 and 18,000 bytes left, the first
      // read asks for 16,384 and, if that is filled, the next for 1,616. Bytes past the declared
      // length are never requested.
      const size_t want = std::min({sizeof(buf), limit - out.size(), left_});
      const ssize_t n = ::read(fd_, buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::SysError("read request body", errno);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      left_ -= static_cast<size_t>(n);
    }
    return out;
  }

 private:
  int fd_;
  size_t left_;
};

// write may take only part of the text, so the loop goes on from the first unwritten byte.
Error writeAll(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("write response", errno);
    }
    at += static_cast<size_t>(n);
  }
  return base::OK();
}

}  // namespace

Error ServeCGI(const std::vector<std::string>& env, int in, int out, const CGIHandler& handler) {
  std::map<std::string, std::string> vars;
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    // Only the first "=" splits, so values may contain more of them; for a repeated name emplace
    // keeps the first value.
    if (eq != std::string::npos) vars.emplace(e.substr(0, eq), e.substr(eq + 1));
  }
  api::Request r;
  const std::string method = vars["REQUEST_METHOD"].empty() ? "GET" : vars["REQUEST_METHOD"];
  r.header.method_string(method);
  std::string target = vars["REQUEST_URI"];
  if (target.empty()) {
    target = vars["SCRIPT_NAME"] + vars["PATH_INFO"];
    if (!vars["QUERY_STRING"].empty()) target += "?" + vars["QUERY_STRING"];
  }
  r.header.target(target.empty() ? "/" : target);
  r.header.version(11);
  for (const auto& [name, value] : vars) {
    if (name.rfind("HTTP_", 0) != 0 || name.size() == 5) continue;
    std::string header = name.substr(5);
    // HTTP_ACCEPT_LANGUAGE becomes ACCEPT-LANGUAGE; the case can stay, as header names ignore it.
    for (char& c : header) c = c == '_' ? '-' : c;
    r.header.set(header, value);
  }
  if (!vars["CONTENT_TYPE"].empty()) r.header.set(api::http::field::content_type, vars["CONTENT_TYPE"]);
  size_t length = 0;
  const std::string& declared = vars["CONTENT_LENGTH"];
  if (!declared.empty()) {
    const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    // For "12x" from_chars stores 12 and stops at the x, so the length has to be reset; a
    // malformed length means no body.
    if (ec != std::errc() || end != declared.data() + declared.size()) length = 0;
    r.header.set(api::http::field::content_length, std::to_string(length));
  }
  const std::string& addr = vars["REMOTE_ADDR"];
  const std::string& port = vars["REMOTE_PORT"];
  // An IPv6 address gets brackets to keep its colons apart from the port: "::1" with port 80 gives
  // "[::1]:80".
  r.remoteAddr = port.empty() ? addr : (addr.find(':') != std::string::npos ? "[" + addr + "]:" + port : addr + ":" + port);
  stdinBody body(in, length);
  r.body = &body;

  api::Response w;
  handler(w, r);
  std::string head = "Status: " + std::to_string(w.result_int()) + " " + std::string(w.reason()) + "\r\n";
  for (const auto& field : w.base()) {
    head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
  }
  head += "\r\n";
  return writeAll(out, head + w.body());
}

}  // namespace appentry
