/*
 * Decides which connection settings are acceptable and picks temporary host names out of
 * cloudflared's metrics and output. Validate chooses the rules by mode and passes a token and its
 * host name on to the narrower checks; all name checks rest on one label pattern. Refused settings
 * come back as errors built by Coded, while the two host name readers answer with an empty string.
 */
#include "cloudflare/names.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/base64.h"

namespace cloudflare {

using base::Error;
using Json = nlohmann::json;

namespace {

constexpr size_t kTokenLimit = 4096;

// One to 63 characters: a first, up to 61 in the middle and a last. Only lower case passes, and a
// hyphen may not stand at either end, so "nas" and "a" match while "Nas" and "nas-" do not.
const re2::RE2& labelPattern() {
  static const re2::RE2 p(R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$)");
  return p;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  // The length is compared first because the unsigned subtraction would wrap for a name shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Error Coded(const std::string& code) {
  static const std::map<std::string, std::string> kMessages = {
      {"cloudflare_invalid_request", "choose a temporary address, your own domain or a tunnel token"},
      {"cloudflare_invalid_subdomain", "the name must be one label such as nas"},
      {"cloudflare_invalid_hostname", "the address must be a domain name such as nas.example.com"},
      {"invalid_cloudflare_token", "invalid Cloudflare tunnel token"},
      {"port_detection_unavailable", "DSM's port could not be detected"},
      {"cloudflare_save_failed", "the connection settings could not be saved"},
      {"cloudflare_start_failed", "cloudflared could not start"},
      {"cloudflare_stopped", "cloudflared stopped"},
      {"cloudflare_quick_address_unavailable", "Cloudflare gave no temporary address"},
      {"cloudflare_login_interrupted", "the Cloudflare sign-in was interrupted; sign in again"},
      {"cloudflare_no_saved_domain", "no own domain is set up yet"},
      {"cloudflare_login_failed", "the Cloudflare sign-in did not finish"},
      {"cloudflare_login_timeout", "the Cloudflare sign-in took too long"},
      {"cloudflare_permission_denied", "the Cloudflare sign-in may not manage this domain"},
      {"cloudflare_api_failed", "Cloudflare did not answer as expected"},
      {"cloudflare_name_taken", "this name is already used in the domain; choose another"},
      {"cloudflare_create_failed", "Cloudflare could not create the tunnel"},
      {"cloudflare_route_failed", "Cloudflare could not point the name at the tunnel"},
      {"cloudflare_not_dsm", "the address answered, but not as DSM"},
      {"cloudflare_dns_pending", "the address does not resolve yet"},
      {"cloudflare_tls_failed", "the address's HTTPS certificate is not valid"},
      {"cloudflare_unreachable", "the address could not be reached"},
      {"cloudflare_origin_unreachable", "the tunnel does not reach DSM"},
      {"cloudflare_tunnel_pending", "Cloudflare does not reach the tunnel at this address yet"},
      {"dns_unavailable", "cloudflared could not resolve Cloudflare's names (DNS is not ready)"},
      {"rate_limited", "Cloudflare refused more temporary addresses for now"},
      {"udp_blocked", "Cloudflare is reached over TCP: UDP seems blocked on the way"},
      {"token_rejected", "Cloudflare refused the tunnel token"},
  };
  const auto it = kMessages.find(code);
  // A code without an entry serves as its own message, so a forgotten entry still gives a usable
  // error.
  return base::Coded(code, it == kMessages.end() ? code : it->second);
}

// A field that does not belong to the mode must be empty; otherwise no branch applies and the
// request as a whole is refused. Domain mode accepts an empty subdomain, which asks for the saved
// domain.
Error Validate(const std::string& mode, const std::string& subdomain, const std::string& token,
               const std::string& hostname) {
  if (mode == "quick" && subdomain.empty() && token.empty() && hostname.empty()) return base::OK();
  if (mode == "domain" && token.empty() && hostname.empty()) {
    if (subdomain.empty() || re2::RE2::FullMatch(subdomain, labelPattern())) return base::OK();
    return Coded("cloudflare_invalid_subdomain");
  }
  if (mode == "token" && subdomain.empty()) {
    // The token is judged first, so when both are bad the caller hears about the token.
    if (Error err = validateToken(token)) return err;
    return validHostname(hostname) ? base::OK() : Coded("cloudflare_invalid_hostname");
  }
  return Coded("cloudflare_invalid_request");
}

Error validateToken(const std::string& token) {
  const Error invalid = Coded("invalid_cloudflare_token");
  if (token.size() > kTokenLimit) return invalid;
  const std::optional<std::string> decoded = base::DecodeBase64(token);
  if (!decoded) return invalid;
  // With exceptions switched off, broken JSON gives a discarded value, which is not an object and
  // is caught by the next check.
  const Json doc = Json::parse(*decoded, nullptr, false);
  if (!doc.is_object()) return invalid;
  static const re2::RE2 kUUID(
      R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  const auto text = [&doc](const char* key) -> std::optional<std::string> {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto account = text("a"), tunnel = text("t"), secret = text("s");
  // The account is checked for its length only, the tunnel for the full UUID form.
  if (!account || account->size() != 32 || !tunnel || !re2::RE2::FullMatch(*tunnel, kUUID) || !secret) return invalid;
  const std::optional<std::string> raw = base::DecodeBase64(*secret);
  // Counts decoded bytes, not base64 characters: 31 bytes are refused, 32 or more pass.
  if (!raw || raw->size() < 32) return invalid;
  return base::OK();
}

// Walks from dot to dot and checks each piece. "nas.example.com" has three labels and passes;
// "nas" has one and fails. A doubled or trailing dot produces an empty label, which the pattern
// refuses.
bool validDomain(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t labels = 0;
  size_t at = 0;
  for (;;) {
    const size_t dot = name.find('.', at);
    const std::string label = name.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (!re2::RE2::FullMatch(label, labelPattern())) return false;
    ++labels;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return labels >= 2;
}

bool validHostname(const std::string& name) {
  // The added dot limits the refusal to names below these domains; a name that merely ends in the
  // same letters is still accepted.
  return validDomain(name) && !endsWith(name, std::string(".") + kTunnelDomain) &&
         !endsWith(name, std::string(".") + kQuickDomain);
}

bool quickHost(const std::string& host) {
  const std::string suffix = std::string(".") + kQuickDomain;
  if (!endsWith(host, suffix)) return false;
  // The pattern admits no dot, so exactly one label may stand before the suffix.
  return re2::RE2::FullMatch(host.substr(0, host.size() - suffix.size()), labelPattern());
}

std::string quickHostnameFromMetrics(const std::string& body) {
  const Json doc = Json::parse(body, nullptr, false);
  // The hostname must be the only key; a document with anything beside it is not accepted.
  if (!doc.is_object() || doc.size() != 1 || !doc.contains("hostname") || !doc["hostname"].is_string()) return "";
  const std::string host = doc["hostname"].get<std::string>();
  return quickHost(host) ? host : "";
}

std::string quickHostnameFromOutput(const std::string& line) {
  static const std::string kScheme = "https://";
  size_t at = 0;
  while (at < line.size()) {
    // Without a further separator the end is the line's length, and the step past it ends the
    // loop. Neighbouring separators give empty fields, which fail the scheme test.
    const size_t end = std::min(line.find_first_of(" |\t", at), line.size());
    const std::string field = line.substr(at, end - at);
    at = end + 1;
    if (field.rfind(kScheme, 0) != 0) continue;
    std::string rest = field.substr(kScheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // A bare host: no user, port, path, query or fragment.
    if (rest.find_first_of("@:/?#") != std::string::npos) continue;
    if (quickHost(rest)) return rest;
  }
  return "";
}

}  // namespace cloudflare
