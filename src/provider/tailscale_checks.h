// What the Tailscale session accepts from the outside: login URLs and origins, links to turn
// a tailnet feature on, the serve configuration the client program reports, and the lenient
// readers of its JSON. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "connector/records.h"

namespace provider {

// `url` when it is a login URL of Tailscale's own login host, else empty.
std::string safeLoginURL(const std::string& url);

// `text` when it is an https origin and nothing else: no user, path (not even "/"), query or
// fragment; a lower-case domain name of two labels or more, without a trailing dot; a port
// from 1 to 65535 when present; printable ASCII without "\" or "%"; at most 2,048
// characters. The scheme is compared as written. Otherwise ErrUnavailable.
base::Result<std::string> exactOrigin(const std::string& text);

// The login URL when it may be shown: without a login server, a Tailscale login URL; with
// one, a URL on the trusted origin (`origin`, or the server itself) byte for byte, without
// encoded separators, dot segments, user or fragment. Otherwise empty.
std::string trustedTailscaleURL(const std::string& url, const std::string& server, const std::string& origin);

// Tailscale's own login host, where its links for logins and for turning features on point.
inline constexpr const char* kTailscaleLoginOrigin = "https://login.tailscale.com";

// A link that `tailscale serve` or `funnel` printed for turning a feature on, when it may be
// shown: https on Tailscale's login host (without a login server) or on the login server's or
// the trusted origin's exactly, followed by a path; no user or fragment; printable ASCII
// without a backslash, no encoded separator or control character, no dot segment; at most
// 2,048 characters. Otherwise empty.
std::string tailscaleFeatureURL(const std::string& url, const std::string& server, const std::string& origin);

// The target serve proxies a mapping to: "http://127.0.0.1:PORT" for an HTTP service and
// "https+insecure://127.0.0.1:PORT" for an HTTPS one, whose certificate cannot name 127.0.0.1.
std::string serveTarget(const connector::PortMapping& m);

// What `serve status --json` says, checked against what was asked: each mapping served once,
// on its public port, in the asked scheme, to serveTarget, funnel exactly as asked; nothing
// else. Any deviation is ErrUnavailable.
struct ServeMode {
  bool serving = false;
  bool funnel = false;
};
base::Result<ServeMode> checkServeMode(const std::string& output, const std::string& dns_name,
                                       const std::vector<connector::PortMapping>& mappings, bool funnel, bool http);

// The client programs' JSON, read leniently: a member that is absent, null or of another kind
// reads as empty.
const nlohmann::json& jsonMember(const nlohmann::json& object, const char* key);
std::string jsonText(const nlohmann::json& object, const char* key);
bool jsonFlag(const nlohmann::json& object, const char* key);
std::vector<std::string> jsonTexts(const nlohmann::json& object, const char* key);

}  // namespace provider
