// The SOCKS5 client both provider sessions reach their tailnet through (RFC 1928, no
// authentication, the target always sent as a name), an HTTP GET whose connections go through
// such a client, and the check of DSM's API description. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace provider {

// How a SOCKS5 exchange ended.
enum class SOCKSFailure {
  kNone,
  kConnect,         // no TCP connection to the proxy (the error says why)
  kAuthentication,  // the proxy wants authentication
  kRefused,         // the proxy refused the connection to the target
  kReply,           // a reply that breaks the protocol
  kIO,              // a read or write failed or timed out (the error says why)
};

struct SOCKSResult {
  base::UniqueFd conn;  // connected through the proxy, blocking, close-on-exec
  SOCKSFailure failure = SOCKSFailure::kNone;
  base::Error err;  // the connect or I/O error
};

// Connects to `host`:`port` through the proxy at `proxy` ("ip:port"; IPv6 in brackets). The TCP
// connect takes at most `connect_limit`; the handshake ends by `handshake_deadline` or by the
// context's deadline when that is earlier.
SOCKSResult socksDial(const base::Context& ctx, const std::string& proxy, const std::string& host, int port,
                      std::chrono::milliseconds connect_limit,
                      std::chrono::steady_clock::time_point handshake_deadline);

// A GET of `url` whose every connection is made by `dial` (the address libcurl resolved is
// ignored): no proxy of libcurl's own, no keep-alive, no redirects, the whole exchange within
// `limit`, at most `body_limit` bytes of body. `ca_bundle` names trusted authorities for https
// (empty: the system's).
struct ProxiedAnswer {
  bool transferred = false;  // a complete answer arrived
  long status = 0;
  std::string body;
  bool too_large = false;
  base::Error dial_err;  // the last error of `dial`, when it failed
};
using ProxyDial = std::function<base::Result<base::UniqueFd>(const base::Context&)>;
ProxiedAnswer proxiedGet(const base::Context& ctx, const std::string& url, const ProxyDial& dial,
                         std::chrono::milliseconds limit, size_t body_limit, const std::string& ca_bundle = "",
                         std::chrono::milliseconds header_limit = std::chrono::milliseconds(0));

// A loopback TCP port nobody listens on right now (bound, read and released), for a client
// program's SOCKS5 proxy; an error when none can be had.
base::Result<int> reserveLoopbackPort();

// Whether `body` is DSM's description of its authentication API: "success" true and
// "data"."SYNO.API.Auth" with "path" "entry.cgi" or "auth.cgi", "minVersion" above 0 and
// "maxVersion" not below it.
bool isDSMAnswer(const std::string& body);

}  // namespace provider
