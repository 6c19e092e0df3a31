// The checks on what an administrator asks a Cloudflare tunnel for (modes, names, tokens), the
// package's coded errors and the reading of quick-tunnel addresses: plain functions without
// the tunnel's process machinery, so the app can check a request before the daemon sees it.
// Safe from any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace cloudflare {

inline constexpr const char* kQuickDomain = "trycloudflare.com";
inline constexpr const char* kTunnelDomain = "cfargotunnel.com";

// The coded errors of this package ("cloudflare_..." and the shared ones).
base::Error Coded(const std::string& code);

base::Error Validate(const std::string& mode, const std::string& subdomain, const std::string& token,
                     const std::string& hostname);
base::Error validateToken(const std::string& token);
bool validDomain(const std::string& name);
bool validHostname(const std::string& name);
bool quickHost(const std::string& host);
std::string quickHostnameFromMetrics(const std::string& body);
std::string quickHostnameFromOutput(const std::string& line);

}  // namespace cloudflare
