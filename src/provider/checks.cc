/*
 * Decides whether a connect request's settings are acceptable for each provider, without changing
 * anything. Each Validate function runs its checks in a fixed order and returns the first error,
 * so the order decides what the user is told. Tailscale passes its port list to
 * acceptTailscaleMappings, NetBird first brings its management URL into one form through
 * netbirdManagementURL, and Cloudflare leaves most of the work to cloudflare::Validate.
 */
#include "provider/checks.h"

#include <curl/curl.h>

#include <memory>
#include <re2/re2.h>
#include <set>

#include "cloudflare/names.h"
#include "provider/errors.h"
#include "provider/support.h"
#include "provider/tailscale_checks.h"
#include "base/strings.h"

namespace provider {

using base::Error;
using base::Result;

const Error ErrInvalidTailscaleSettings = base::NewError("invalid tailscale settings");
const Error ErrPortsByPolicy = base::NewError("NetBird ports are controlled by management policy");

namespace {

const Error ErrMappingCount = base::NewError("choose one to sixteen port mappings");
const Error ErrMapping = base::NewError("invalid or duplicate port mapping");
const Error ErrLoginServer = base::NewError("invalid Headscale login server");
const Error ErrLoginOrigin = base::NewError("invalid trusted login origin");
const Error ErrFunnelPorts = base::NewError("funnel supports ports 443, 8443 and 10000");
const Error ErrCloudflareUnsupported = base::NewError("unsupported cloudflare settings");

constexpr size_t kMaxMappings = 16;
constexpr size_t kMaxToken = 4096;
constexpr size_t kMaxOrigins = 8;
constexpr size_t kURLLimit = 2048;

// Accepts visible ASCII without the backslash. Spaces, control characters and bytes above 127 fail
// whether char is signed or not; an empty text passes.
bool printable(const std::string& text) {
  for (const char c : text) {
    if (c < '!' || c > '~' || c == '\\') return false;
  }
  return true;
}

}  // namespace

Error acceptTailscaleMappings(const std::vector<PortMapping>& mappings) {
  if (mappings.empty() || mappings.size() > kMaxMappings) return ErrMappingCount;
  std::set<int> publics;
  for (const PortMapping& m : mappings) {
    // The insert comes last and does two jobs: it records the public port and reports a repeat.
    // Two mappings to public port 443 fail even when their local ports differ.
    if (m.LocalPort < 1 || m.LocalPort > 65535 || m.PublicPort < 1 || m.PublicPort > 65535 ||
        (m.Protocol != "http" && m.Protocol != "https") || !publics.insert(m.PublicPort).second) {
      return ErrMapping;
    }
  }
  return base::OK();
}

Error ValidateTailscale(const Settings& settings) {
  if (settings.Funnel && !settings.ConfirmExposure) return ErrExposureConfirmation;
  if (!settings.Hostname.empty() || settings.Token.size() > kMaxToken) return ErrInvalidTailscaleSettings;
  if (!settings.LoginServer.empty() && !exactOrigin(settings.LoginServer).ok()) return ErrLoginServer;
  // A login origin has meaning only beside a login server, so alone it is refused even when well
  // formed.
  if (!settings.LoginOrigin.empty() && (settings.LoginServer.empty() || !exactOrigin(settings.LoginOrigin).ok())) {
    return ErrLoginOrigin;
  }
  if (Error err = acceptTailscaleMappings(settings.Mappings)) return err;
  if (settings.Funnel) {
    for (const PortMapping& m : settings.Mappings) {
      if (m.PublicPort != 443 && m.PublicPort != 8443 && m.PublicPort != 10000) return ErrFunnelPorts;
    }
  }
  return base::OK();
}

// Works on the text after the scheme: "host:8443/" loses its one trailing slash, while "host/a"
// and "host//" still contain a slash and are refused. A port is neither added nor removed.
Result<std::string> netbirdManagementURL(const std::string& raw, const NetBirdCloud& cloud) {
  if (raw.empty()) return cloud.ManagementURL;
  static const std::string kScheme = "https://";
  if (raw.size() > kURLLimit || !printable(raw) || raw.rfind(kScheme, 0) != 0 ||
      raw.find_first_of("?#@%") != std::string::npos) {
    return ErrUnavailable;
  }
  std::string authority = raw.substr(kScheme.size());
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  if (authority.empty() || authority.find('/') != std::string::npos) return ErrUnavailable;
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, Free> u(curl_url());
  // curl serves as a second opinion on the syntax; the result is built from the checked text, not
  // from curl's parts.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, raw.c_str(), 0) != CURLUE_OK) return ErrUnavailable;
  const std::optional<base::HostPort> split = base::SplitHostPort(authority, true);
  if (!split || !re2::RE2::FullMatch(split->host, patterns().hostName)) return ErrUnavailable;
  return kScheme + authority;
}

Error ValidateNetBird(const Settings& settings, const NetBirdCloud& cloud) {
  // The explicit length 3 keeps the NUL in the set; without it the string would end after "\r\n".
  if (settings.Token.size() > kMaxToken || settings.Token.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return ErrUnavailable;
  }
  if (settings.Funnel || !settings.Hostname.empty() || !settings.Mode.empty() || settings.ServiceIDs) {
    return ErrUnavailable;
  }
  Result<std::string> url = netbirdManagementURL(settings.ManagementURL, cloud);
  if (!url.ok()) return url.error();
  if (settings.LoginOrigins.size() > kMaxOrigins) return ErrUnavailable;
  for (const std::string& origin : settings.LoginOrigins) {
    if (!netbirdOrigin(origin)) return ErrUnavailable;
  }
  // Cuts the port off the default URL, since netbirdManagementURL keeps a URL as typed, with or
  // without one. Both spellings then count as the default below. This needs cloud.ManagementURL to
  // carry a port.
  const std::string without_port = cloud.ManagementURL.substr(0, cloud.ManagementURL.rfind(':'));
  // Confirmation is needed only when a token would go to a management server other than the
  // default.
  if (!settings.Token.empty() && *url != cloud.ManagementURL && *url != without_port &&
      !settings.ConfirmManagementPolicy) {
    return netbirdError("management_confirmation_required");
  }
  // Checked last, so any other error in the settings is reported before this one.
  if (!settings.Mappings.empty()) return ErrPortsByPolicy;
  return base::OK();
}

Error ValidateCloudflare(const Settings& settings) {
  // These two have no counterpart in the arguments of cloudflare::Validate, so they have to be
  // refused here.
  if (settings.Funnel || !settings.Mappings.empty()) return ErrCloudflareUnsupported;
  return cloudflare::Validate(settings.Mode, settings.Subdomain, settings.Token, settings.Hostname);
}

}  // namespace provider
