// Proving from outside that a Cloudflare tunnel leads to DSM: DSM's API-information request to
// the tunnel's public HTTPS address, accepting only DSM's own answer, with failures classified
// (name not resolving yet, certificate, unreachable, origin unreachable, tunnel pending, not
// DSM). Holds no mutable state; concurrent checks are independent.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connector/controller.h"
#include "connector/records.h"

namespace cloudflare {

// Whether `body` is DSM's description of its authentication API as DSM itself answers it:
// "success" true, "data"."SYNO.API.Auth" with "path" "entry.cgi" and versions from 1 to 100.
bool isDSM(const std::string& body);

class Probe {
 public:
  // The HTTP client's settings. Production: the system's roots and resolver.
  std::string CABundle;                 // trusted authorities; empty: the system's
  std::vector<std::string> ConnectTo;   // libcurl CONNECT_TO entries ("host:port:addr:port"), for tests

  // No error: DSM answered at `public_url` through the tunnel. `edge`, when given, tells
  // whether the answer came through Cloudflare's edge (it carried a "CF-RAY" header).
  base::Error Check(const base::Context& ctx, const std::string& public_url, bool* edge = nullptr) const;

  using ProbeFunc = connector::Probe;
  // The checker's probe: "cloudflare" is checked at its first endpoint when connected, and
  // verified from outside only when Cloudflare's edge gave DSM's answer; every other provider
  // goes to `next`.
  ProbeFunc For(std::function<connector::Status(const std::string&)> status_of, ProbeFunc next) const;
};

}  // namespace cloudflare
