// libFuzzer target: the SOCKS5 client of both provider sessions against a loopback proxy that
// answers with the input. The first byte picks the session's dialer (Tailscale's or NetBird's);
// the proxy sends the rest and then ends its side. When a dial succeeds, the connection hands
// over exactly the bytes that follow the proxy's replies, none of the replies and nothing lost.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "fuzz/fuzz_support.h"
#include "provider/netbird_session.h"
#include "provider/tailscale_probe.h"

namespace {

using fuzz::Require;

struct Listener {
  base::UniqueFd fd;
  int port = 0;
};

const Listener& listener() {
  static const Listener* l = [] {
    auto* out = new Listener;
    out->fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    Require(out->fd.Get() >= 0 && ::bind(out->fd.Get(), reinterpret_cast<sockaddr*>(&a), len) == 0 &&
                ::listen(out->fd.Get(), 4) == 0 &&
                ::getsockname(out->fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) == 0,
            "loopback listener");
    out->port = ntohs(a.sin_port);
    return out;
  }();
  return *l;
}

// The proxy's side of one connection: the answer, the end of its writes, then whatever the
// client sends until it closes (so no reset cuts the answer short).
void answer(const std::string& bytes) {
  base::UniqueFd conn(::accept4(listener().fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (conn.Get() < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(conn.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(conn.Get(), SHUT_WR);
  char sink[512];
  while (::read(conn.Get(), sink, sizeof sink) > 0) {
  }
}

// How many bytes a well-formed method choice and connect reply take at the start of `b`.
size_t repliesLength(const std::string& b) {
  if (b.size() < 2 + 5) return std::string::npos;
  const uint8_t type = static_cast<uint8_t>(b[2 + 3]);
  size_t address = 0;
  if (type == 1) address = 4;
  if (type == 4) address = 16;
  if (type == 3) address = 1 + static_cast<uint8_t>(b[2 + 4]);
  return 2 + 4 + address + 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const bool netbird = (data[0] & 1) != 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::thread proxy(answer, bytes);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  base::Result<base::UniqueFd> conn =
      netbird ? provider::netbirdSOCKS(ctx, listener().port, "nas.netbird.cloud", 5000)
              : provider::dialTailscaleSOCKS(ctx, "127.0.0.1:" + std::to_string(listener().port), "nas.tail1234.ts.net:443");
  const bool dialed = conn.ok();
  std::string rest;
  if (dialed) {
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(conn->Get(), buf, sizeof buf);
      if (n <= 0) break;
      rest.append(buf, static_cast<size_t>(n));
    }
    *conn = base::UniqueFd();  // closed: the proxy's reads end
  }
  proxy.join();
  if (dialed) {
    const size_t used = repliesLength(bytes);
    Require(used != std::string::npos && used <= bytes.size() && bytes.substr(used) == rest,
            "exactly the bytes after the replies");
  }
  return 0;
}
