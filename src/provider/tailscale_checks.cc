/*
 * Filters the links, origins and serve report that reach the Tailscale session. A link or origin
 * either comes back exactly as written or is dropped, as an empty string or ErrUnavailable; none
 * is repaired or normalised. libcurl only tells whether a URL parses and which parts it has, while
 * the comparison with the allowed origin runs on the raw text. The serve report is flattened into
 * a list of configurations and matched port by port against the mappings asked for, through JSON
 * readers that yield empty values instead of failing.
 */
#include "provider/tailscale_checks.h"

#include <curl/curl.h>

#include <map>
#include <optional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "provider/errors.h"
#include "provider/support.h"

namespace provider {
namespace {

using Json = nlohmann::json;

// Bounds feature links as well as origins; kURLLimit applies to login links under a login server.
constexpr size_t kOriginLimit = 2048;
constexpr size_t kURLLimit = 8192;

// The range from '!' to '~' leaves out spaces, control characters and bytes above 127, whether
// char is signed or not. An empty text passes, so callers must turn it away by other checks.
bool printable(const std::string& text, bool allow_percent) {
  for (const char c : text) {
    if (c < '!' || c > '~' || c == '\\' || (!allow_percent && c == '%')) return false;
  }
  return true;
}

// Whether `url` parses as a URL, and whether it has a user part or a fragment.
struct parsedURL {
  bool ok = false;
  bool user = false;
  bool fragment = false;
};
parsedURL parseURL(const std::string& url) {
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, Free> u(curl_url());
  parsedURL out;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return out;
  out.ok = true;
  for (const auto& [part, flag] : {std::pair{CURLUPART_USER, &out.user}, std::pair{CURLUPART_FRAGMENT, &out.fragment}}) {
    char* value = nullptr;
    // An absent part makes the call fail and leaves `value` null, which curl_free accepts.
    if (curl_url_get(u.get(), part, &value, 0) == CURLUE_OK) *flag = true;
    curl_free(value);
  }
  return out;
}

// Whether the URL, whose path (or query) begins at `path_at`, holds no encoded control
// character or separator and no dot segment in its path.
bool cleanPath(const std::string& url, size_t path_at) {
  if (re2::RE2::PartialMatch(url, patterns().encodedControl)) return false;
  const std::string lower = base::ToLower(url);
  // The search covers the query too, so `?next=%2Fhome` is refused like an encoded slash in the
  // path.
  for (const char* encoded : {"%2f", "%5c", "%2e", "%00", "%0a", "%0d", "%09"}) {
    if (lower.find(encoded) != std::string::npos) return false;
  }
  if (path_at != std::string::npos && url[path_at] == '/') {
    // The added slash ends the last segment: `/a/..` becomes `/a/../` and yields an empty segment,
    // `a` and `..`, which is refused. Without a '?', the count runs past the end and substr stops
    // there.
    const std::string path = url.substr(path_at, url.find('?', path_at) - path_at) + "/";
    for (size_t at = 0, next; (next = path.find('/', at)) != std::string::npos; at = next + 1) {
      const std::string_view segment(path.data() + at, next - at);
      if (segment == "." || segment == "..") return false;
    }
  }
  return true;
}

}  // namespace

std::string safeLoginURL(const std::string& url) {
  return re2::RE2::FullMatch(url, patterns().tailscaleLoginURL) ? url : std::string();
}

base::Result<std::string> exactOrigin(const std::string& origin) {
  static const std::string kScheme = "https://";
  if (origin.size() > kOriginLimit || !printable(origin, false) || !origin.starts_with(kScheme)) {
    return ErrUnavailable;
  }
  const std::string authority = origin.substr(kScheme.size());
  if (authority.empty() || authority.find_first_of("/?#@") != std::string::npos || !parseURL(origin).ok) {
    return ErrUnavailable;
  }
  const std::optional<base::HostPort> split = base::SplitHostPort(authority, true);
  if (!split) return ErrUnavailable;
  const std::string& host = split->host;
  // The empty test must come first, since back() on an empty host is undefined.
  if (host.empty() || host.back() == '.' || !re2::RE2::FullMatch(host, patterns().domainName)) return ErrUnavailable;
  return origin;
}

std::string trustedTailscaleURL(const std::string& url, const std::string& server, const std::string& origin) {
  if (server.empty()) return safeLoginURL(url);
  // A given origin replaces the server instead of adding to it, unlike in tailscaleFeatureURL.
  base::Result<std::string> trusted = exactOrigin(origin.empty() ? server : origin);
  if (!trusted.ok()) return "";
  if (url.empty() || url.size() > kURLLimit || !printable(url, true)) return "";
  const parsedURL parsed = parseURL(url);
  if (!parsed.ok || parsed.user || parsed.fragment || url.find('#') != std::string::npos) return "";
  // Scheme and authority as written, up to the path.
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return "";
  const size_t path_at = url.find_first_of("/?", sep + 3);
  if (url.substr(0, path_at) != *trusted) return "";
  return cleanPath(url, path_at) ? url : "";
}

std::string tailscaleFeatureURL(const std::string& url, const std::string& server, const std::string& origin) {
  if (url.size() > kOriginLimit || !printable(url, true)) return "";
  const parsedURL parsed = parseURL(url);
  if (!parsed.ok || parsed.user || parsed.fragment || url.find('#') != std::string::npos) return "";
  std::vector<std::string> hosts;
  if (server.empty()) {
    hosts.push_back(kTailscaleLoginOrigin);
  } else {
    // Either address may match here. An empty or malformed one fails exactOrigin and drops out; if
    // both do, no link passes.
    for (const std::string& candidate : {server, origin}) {
      if (base::Result<std::string> exact = exactOrigin(candidate); exact.ok()) hosts.push_back(*exact);
    }
  }
  // The size test keeps the index in range and demands something after the slash. The slash itself
  // stops a longer name, such as `login.tailscale.com.example.net`, from passing as the host.
  for (const std::string& host : hosts) {
    // Scheme and authority exactly, then the path.
    if (url.size() > host.size() + 1 && url.starts_with(host) && url[host.size()] == '/') {
      return cleanPath(url, host.size()) ? url : "";
    }
  }
  return "";
}

std::string serveTarget(const connector::PortMapping& m) {
  // A local HTTPS service's certificate never names 127.0.0.1: the client must not verify it.
  const std::string scheme = m.Protocol == "https" ? "https+insecure" : m.Protocol;
  return scheme + "://127.0.0.1:" + std::to_string(m.LocalPort);
}

// Collects the top-level configuration and those under `Foreground`, then checks their ports
// against `mappings`. A port that is not served yet is no error: with 443 and 8443 asked and only
// 443 reported, the result is ok with `serving` false.
base::Result<ServeMode> checkServeMode(const std::string& output, const std::string& dns_name,
                                       const std::vector<connector::PortMapping>& mappings, bool funnel, bool http) {
  const Json top = Json::parse(output, nullptr, false);
  if (!top.is_object()) return ErrUnavailable;
  std::vector<const Json*> configs = {&top};
  const Json& foreground = jsonMember(top, "Foreground");
  if (!foreground.is_null() && !foreground.is_object()) return ErrUnavailable;
  if (foreground.is_object()) {
    for (const auto& [id, nested] : foreground.items()) {
      if (!nested.is_object()) return ErrUnavailable;
      // Only one level of nesting is read, so a session that holds further sessions is refused
      // instead of being overlooked.
      const Json& inner = jsonMember(nested, "Foreground");
      if (!inner.is_null() && !(inner.is_object() && inner.empty())) return ErrUnavailable;
      configs.push_back(&nested);
    }
  }
  std::map<std::string, connector::PortMapping> wanted;
  // JSON keys are text, so the ports are too. Mappings that share a public port collapse into the
  // last one.
  for (const connector::PortMapping& m : mappings) wanted[std::to_string(m.PublicPort)] = m;
  std::set<std::string> served;
  const auto port_of = [&dns_name](const std::string& key) -> std::optional<std::string> {
    const std::string prefix = dns_name + ":";
    if (!key.starts_with(prefix)) return std::nullopt;
    return key.substr(prefix.size());
  };
  for (const Json* config : configs) {
    const Json& tcp = jsonMember(*config, "TCP");
    const Json& web = jsonMember(*config, "Web");
    const Json& allow = jsonMember(*config, "AllowFunnel");
    for (const Json* part : {&tcp, &web, &allow}) {
      if (!part->is_null() && !part->is_object()) return ErrUnavailable;
    }
    // `served` spans the configurations and catches a port reported twice; `ports` belongs to this
    // one, so its Web and AllowFunnel keys need a TCP entry beside them.
    std::set<std::string> ports;
    if (tcp.is_object()) {
      for (const auto& [port, entry] : tcp.items()) {
        const auto want = wanted.find(port);
        if (want == wanted.end() || served.count(port) != 0 || !entry.is_object()) return ErrUnavailable;
        // With `http` false this demands HTTPS true and HTTP not true; with `http` true, the
        // reverse.
        if (jsonFlag(entry, "HTTPS") == http || jsonFlag(entry, "HTTP") != http || !jsonText(entry, "TCPForward").empty() ||
            !jsonText(entry, "TerminateTLS").empty()) {
          return ErrUnavailable;
        }
        const std::string key = dns_name + ":" + port;
        const Json& handlers = jsonMember(jsonMember(web, key.c_str()), "Handlers");
        if (!handlers.is_object() || handlers.size() != 1 || !handlers.contains("/")) return ErrUnavailable;
        // A const lookup by [] needs the key to exist, which the test above ensures.
        const Json& handler = handlers["/"];
        const std::string proxy = serveTarget(want->second);
        if (jsonText(handler, "Proxy") != proxy || !jsonText(handler, "Path").empty() || !jsonText(handler, "Text").empty()) {
          return ErrUnavailable;
        }
        if (jsonFlag(allow, key.c_str()) != funnel) return ErrUnavailable;
        served.insert(port);
        ports.insert(port);
      }
    }
    // The loop above looked up only the keys it expected; this pass finds the leftovers, such as a
    // key of another node or a port without a TCP entry.
    for (const Json* part : {&web, &allow}) {
      if (!part->is_object()) continue;
      for (const auto& [key, value] : part->items()) {
        const std::optional<std::string> port = port_of(key);
        if (!port || ports.count(*port) == 0) return ErrUnavailable;
        if (part == &allow && (!value.is_boolean() || value.get<bool>() != funnel)) return ErrUnavailable;
      }
    }
  }
  ServeMode mode;
  // `served` holds only wanted ports, so equal sizes mean that none is missing. No mappings and an
  // empty report also count as serving, 0 against 0.
  mode.serving = served.size() == wanted.size();
  mode.funnel = funnel && mode.serving;
  return mode;
}

// The reference points into `object` or to a shared null, so `object` must outlive it. The null
// reads as empty too, which lets lookups be chained without checks between them.
const Json& jsonMember(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string jsonText(const Json& object, const char* key) {
  const Json& v = jsonMember(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool jsonFlag(const Json& object, const char* key) {
  const Json& v = jsonMember(object, key);
  return v.is_boolean() && v.get<bool>();
}

// Items that are not strings are skipped, so positions may differ from those in the array.
std::vector<std::string> jsonTexts(const Json& object, const char* key) {
  std::vector<std::string> out;
  const Json& v = jsonMember(object, key);
  if (!v.is_array()) return out;
  for (const Json& item : v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace provider
