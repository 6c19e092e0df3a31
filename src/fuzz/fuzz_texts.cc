// libFuzzer target: the texts that come from outside and are checked before anything shows or
// uses them: login URLs and origins, the client programs' output lines and JSON, the quick
// tunnel's host names, tokens, the kernel's IPv6 address table, and the answers of outside
// services (DSM's API description, the Cloudflare API's zone and DNS records). The first byte picks the
// check (a letter below; any other byte picks by its value); arguments are the lines of the rest.
// Whatever a check accepts must keep its promise: a URL shown to the administrator is an https
// URL without user information, fragment, encoded separator or dot segment in its path.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "cloudflare/api.h"
#include "cloudflare/domain_files.h"
#include "cloudflare/names.h"
#include "cloudflare/probe.h"
#include "fuzz/fuzz_support.h"
#include "ipv6/inspect.h"
#include "provider/checks.h"
#include "provider/netbird_login.h"
#include "provider/netbird_session.h"
#include "provider/socks.h"
#include "provider/tailscale_checks.h"
#include "provider/tailscale_session.h"

namespace {

using fuzz::Require;

std::vector<std::string> lines(const std::string& text, size_t count) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() + 1 < count) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  out.push_back(at <= text.size() ? text.substr(at) : "");
  out.resize(count);
  return out;
}

// The promise of every URL that may be shown as a link.
void requireShowable(const std::string& url, const char* what) {
  Require(url.rfind("https://", 0) == 0, what);
  for (const char c : url) Require(c > 0x20 && c < 0x7f && c != '\\' && c != '#', what);
  const size_t path_at = url.find_first_of("/?", 8);
  const std::string authority = url.substr(8, path_at == std::string::npos ? std::string::npos : path_at - 8);
  Require(!authority.empty() && authority.find('@') == std::string::npos, what);
  if (path_at == std::string::npos) return;
  const size_t query_at = url.find('?', path_at);
  const std::string path = base::ToLower(url.substr(path_at, query_at == std::string::npos ? std::string::npos : query_at - path_at));
  for (const char* bad : {"%2f", "%5c", "%2e", "/./", "/../"}) Require(path.find(bad) == std::string::npos, what);
  Require(!path.ends_with("/.") && !path.ends_with("/.."), what);
}

constexpr std::string_view kKinds = "lotNumPcqMvaTBsDdzxf";

void fuzzOne(char kind, const std::string& rest) {
  switch (kind) {
    case 'l': {
      const std::string url = provider::safeLoginURL(rest);
      if (!url.empty()) requireShowable(url, "safeLoginURL");
      break;
    }
    case 'o': {
      base::Result<std::string> origin = provider::exactOrigin(rest);
      if (origin.ok()) {
        requireShowable(*origin, "exactOrigin");
        Require(origin->find('/', 8) == std::string::npos && origin->find('?') == std::string::npos, "exactOrigin has no path");
      }
      break;
    }
    case 't': {
      const auto a = lines(rest, 3);
      const std::string url = provider::trustedTailscaleURL(a[0], a[1], a[2]);
      if (!url.empty()) requireShowable(url, "trustedTailscaleURL");
      break;
    }
    case 'N':
      if (provider::netbirdOrigin(rest)) requireShowable(rest, "netbirdOrigin");
      break;
    case 'f': {
      const auto a = lines(rest, 3);
      const std::string url = provider::tailscaleFeatureURL(a[0], a[1], a[2]);
      if (!url.empty()) requireShowable(url, "tailscaleFeatureURL");
      break;
    }
    case 'u': {
      const auto a = lines(rest, 3);
      std::vector<std::string> origins;
      for (size_t at = 0; at < a[2].size();) {
        size_t end = a[2].find(' ', at);
        if (end == std::string::npos) end = a[2].size();
        if (end > at) origins.push_back(a[2].substr(at, end - at));
        at = end + 1;
      }
      base::Result<provider::NetBirdChallenge> c = provider::netbirdLoginURL(a[0], a[1], origins);
      if (c.ok()) requireShowable(c->url, "netbirdLoginURL");
      break;
    }
    case 'm': {
      base::Result<std::string> url = provider::netbirdManagementURL(rest);
      if (url.ok()) requireShowable(*url, "netbirdManagementURL");
      break;
    }
    case 'P': {
      // The login output in pieces of the sizes the input asks for.
      FuzzedDataProvider in(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
      std::vector<std::string> shown;
      provider::netbirdLoginParser parser({"https://netbird.example.com"},
                                          [&shown](const provider::NetBirdChallenge& c) { shown.push_back(c.url); }, [] {});
      while (in.remaining_bytes() > 0) {
        const size_t n = in.ConsumeIntegralInRange<size_t>(1, 64);
        if (parser.Write(in.ConsumeBytesAsString(n))) break;
      }
      for (const std::string& url : shown) requireShowable(url, "netbird login output");
      if (!parser.challenge().url.empty()) requireShowable(parser.challenge().url, "netbird login challenge");
      break;
    }
    case 'c': {
      const std::string url = cloudflare::loginURLFromOutput(rest);
      if (!url.empty()) {
        requireShowable(url, "cloudflared sign-in URL");
        Require(url.rfind(std::string("https://") + cloudflare::kDashboardHost + "/", 0) == 0, "sign-in URL on the dashboard");
      }
      break;
    }
    case 'q': {
      const std::string host = cloudflare::quickHostnameFromOutput(rest);
      if (!host.empty()) Require(cloudflare::quickHost(host), "quick host name from output");
      break;
    }
    case 'M': {
      const std::string host = cloudflare::quickHostnameFromMetrics(rest);
      if (!host.empty()) Require(cloudflare::quickHost(host), "quick host name from metrics");
      break;
    }
    case 'v':
      if (!cloudflare::validateToken(rest)) {
        Require(rest.find_first_of(std::string("\r\n \t\0", 5)) == std::string::npos, "a valid token has no blank");
      }
      break;
    case 'a': {
      base::Result<std::vector<ipv6::Address>> addresses = ipv6::ParseAddresses(rest);
      if (addresses.ok()) {
        for (const ipv6::Address& a : *addresses) Require(ipv6::IsPublic(a.Raw), "only public addresses are kept");
      }
      break;
    }
    case 'T':
      (void)provider::readTailscaleStatus(rest);
      break;
    case 'B': {
      provider::NetBirdSnapshot snap;
      if (provider::readNetBirdStatus(rest, snap)) Require(!snap.DaemonStatus.empty(), "a read NetBird status names its state");
      break;
    }
    case 's': {
      // Two mappings asked; the first byte of the output picks funnel and http.
      const std::vector<connector::PortMapping> asked = {{5000, "http", 443}, {5001, "https", 8443}};
      const uint8_t flags = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]);
      const std::string output = rest.empty() ? rest : rest.substr(1);
      base::Result<provider::ServeMode> mode =
          provider::checkServeMode(output, "nas.tail1234.ts.net", asked, (flags & 1) != 0, (flags & 2) != 0);
      if (mode.ok() && mode->funnel) Require((flags & 1) != 0, "funnel only when asked");
      break;
    }
    case 'D':
      (void)provider::isDSMAnswer(rest);
      break;
    case 'd':
      (void)cloudflare::isDSM(rest);
      break;
    case 'z':
    case 'x': {
      // The first byte picks the HTTP status.
      static constexpr long kStatuses[] = {200, 401, 403, 404, 500, 200, 200, 200};
      const long status = rest.empty() ? 200 : kStatuses[static_cast<uint8_t>(rest[0]) % 8];
      const cloudflare::apiAnswer answer{status, rest.empty() ? rest : rest.substr(1)};
      if (kind == 'z') {
        const cloudflare::cert c{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210", "token"};
        base::Result<std::string> zone = cloudflare::zoneNameOf(answer, c);
        if (zone.ok()) Require(status == 200 && cloudflare::validDomain(*zone), "a zone name is a domain from a 200 answer");
      } else {
        base::Result<bool> used = cloudflare::nameInUseOf(answer);
        if (used.ok()) Require(status == 200, "a DNS answer from a 200 answer");
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByKind(data, size, kKinds, fuzzOne);
  return 0;
}
