/*
 * Gives a test a directory that lives as long as its object, and one HTTP exchange over a unix
 * socket. RawRequest sends everything, reads until the peer closes or falls silent, and splits the
 * bytes at the first blank line without decoding the body. Status stays 0 when connecting fails or
 * no full header block arrives.
 */
#include "testing/unix_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/fd.h"

namespace testing_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the template must be a writable
  // string.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RawResponse RawRequest(const std::string& socket, const std::string& method, const std::string& path,
                       const std::string& body, const std::string& extra_headers) {
  RawResponse out;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.data(), std::min(socket.size(), sizeof(addr.sun_path) - 1));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return out;
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: connector\r\nConnection: close\r\n" + extra_headers;
  if (extra_headers.find("chunked") == std::string::npos) {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    // If the peer closes early this fails instead of raising SIGPIPE, and an answer already sent
    // can still be read.
    const ssize_t n = ::send(fd.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  for (;;) {
    pollfd p{fd.Get(), POLLIN, 0};
    // The ten seconds bound each silence, not the whole exchange.
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[8192];
    const ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  const size_t split = raw.find("\r\n\r\n");
  if (split == std::string::npos || raw.size() < 12) return out;
  // In "HTTP/1.1 200 OK" the three digits start at offset 9.
  out.status = std::atoi(raw.substr(9, 3).c_str());
  out.headers = raw.substr(0, split);
  out.body = raw.substr(split + 4);
  return out;
}

}  // namespace testing_support
