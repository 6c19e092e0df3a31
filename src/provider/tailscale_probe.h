// Reaching DSM through the Tailscale node's own SOCKS5 proxy: the SOCKS5 client and the probe
// that fetches DSM's API description by the node's name. Stateless; safe from any thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace provider {

extern const base::Error ErrSOCKSTarget;          // "invalid SOCKS target"
extern const base::Error ErrSOCKSAuthentication;  // "SOCKS authentication refused"
extern const base::Error ErrSOCKSRefused;         // "SOCKS connection refused"
extern const base::Error ErrSOCKSReply;           // "invalid SOCKS reply"

// A TCP connection to `target` ("host:port", the host sent as a name) through the SOCKS5
// proxy at `proxy` ("ip:port"), without authentication. Connecting takes at most 5 s, the
// handshake ends within 5 s or by `ctx`'s deadline when that is earlier. The descriptor is
// close-on-exec and blocking; I/O errors are returned as they are.
base::Result<base::UniqueFd> dialTailscaleSOCKS(const base::Context& ctx, const std::string& proxy,
                                                const std::string& target);

// Proves that DSM answers at `base_url` through the SOCKS proxy `socks`: its API description
// must name the authentication API. `ca_bundle` is a PEM file of trusted authorities (empty:
// the system's). Failures are the coded "local_check_failed"; a base URL that does not parse
// is "not_connected".
base::Error probeTailscaleDSM(const base::Context& ctx, const std::string& socks, const std::string& base_url,
                              const std::string& ca_bundle = "");

}  // namespace provider
