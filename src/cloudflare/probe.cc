/*
 * Asks a public https address for DSM's description of its API and turns the outcome into a coded
 * error. Check builds the request address and makes one transfer with curl. It sorts transport
 * failures first, then HTTP statuses, and hands the body to isDSM last, so a gateway's error page
 * is not mistaken for a wrong DSM answer. For wraps a copy of the probe for the connector's
 * checker: it reads the tunnel's status, checks the first endpoint and combines the error with the
 * edge flag.
 */
#include "cloudflare/probe.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "cloudflare/tunnel.h"
#include "base/digest.h"
#include "connector/errors.h"
#include "connector/curl_body.h"
#include "connector/unix_post.h"

namespace cloudflare {

using base::Error;

namespace {

constexpr size_t kBodyLimit = 65536;

}  // namespace

bool isDSM(const std::string& body) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  // The parse does not throw: malformed text gives a discarded value, which is not an object. Each
  // contains() must stay ahead of its [], because reading a missing key of a const document is
  // undefined.
  if (!doc.is_object() || !doc.contains("success") || doc["success"] != true || !doc.contains("data") ||
      !doc["data"].is_object() || !doc["data"].contains("SYNO.API.Auth")) {
    return false;
  }
  const nlohmann::json& auth = doc["data"]["SYNO.API.Auth"];
  if (!auth.is_object() || !auth.contains("path") || auth["path"] != "entry.cgi" || !auth.contains("minVersion") ||
      !auth["minVersion"].is_number() || !auth.contains("maxVersion") || !auth["maxVersion"].is_number()) {
    return false;
  }
  // Compared as doubles, so a huge or fractional number needs no narrowing to an integer. Versions
  // 1 and 7 pass; 1 and 101 fail on the upper bound, 3 and 2 on the order.
  const double min = auth["minVersion"].get<double>(), max = auth["maxVersion"].get<double>();
  return min >= 1 && max >= min && max <= 100;
}

Error Probe::Check(const base::Context& ctx, const std::string& public_url, bool* edge) const {
  // Cleared before anything can fail, so an early return leaves the caller with false.
  if (edge != nullptr) *edge = false;
  connector::InitCurl();
  // Only a bare https origin, as written.
  std::unique_ptr<CURLU, connector::CurlFree> url(curl_url());
  static const std::string kScheme = "https://";
  std::string rest = public_url.rfind(kScheme, 0) == 0 ? public_url.substr(kScheme.size()) : "";
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  char* full = nullptr;
  // The random nonce gives each check its own address, so a cache cannot answer with an earlier
  // reply.
  const std::string query = "api=SYNO.API.Info&method=query&nonce=" + base::RandomHex(16) + "&query=SYNO.API.Auth&version=1";
  // An address without the https prefix arrives here as an empty rest. When a step fails, full is
  // still null, which curl_free accepts.
  if (rest.empty() || rest.find_first_of("@/?#") != std::string::npos || !url ||
      curl_url_set(url.get(), CURLUPART_URL, public_url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, "/webapi/query.cgi", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) {
    curl_free(full);
    return Coded("cloudflare_not_dsm");
  }
  const std::string request = full;
  curl_free(full);

  std::unique_ptr<CURL, connector::CurlFree> curl(curl_easy_init());
  if (!curl) return Coded("cloudflare_unreachable");
  connector::httpAnswer a(ctx, kBodyLimit);
  std::unique_ptr<curl_slist, connector::CurlFree> headers(curl_slist_append(nullptr, "Cache-Control: no-cache, no-store"));
  // Appending returns the head of the list, so the pointer is released first; otherwise reset
  // would free the list it is about to hold.
  headers.reset(curl_slist_append(headers.release(), "Pragma: no-cache"));
  std::unique_ptr<curl_slist, connector::CurlFree> connect_to;
  for (const std::string& entry : ConnectTo) connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  // An empty string also overrides proxies named in the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect stays a 3xx status and ends as "cloudflare_not_dsm" instead of leading the check to
  // another site.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, nullptr);
  connector::UseCloexecSockets(c);
  a.Attach(c);
  if (!CABundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, CABundle.c_str());
  const CURLcode rc = curl_easy_perform(c);
  // An oversized answer is still an answer, so it goes on to the status checks rather than
  // counting as a transport failure.
  if (rc != CURLE_OK && !a.too_large) {
    // A cancelled check reports its context's error, not an unreachable tunnel.
    if (Error err = ctx.Err()) return err;
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return Coded("cloudflare_dns_pending");
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return Coded("cloudflare_tls_failed");
      default:
        return Coded("cloudflare_unreachable");
    }
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 502 || status == 503 || status == 504) return Coded("cloudflare_origin_unreachable");
  if (status == 530) return Coded("cloudflare_tunnel_pending");
  if (status != 200 || a.too_large || !isDSM(a.body)) return Coded("cloudflare_not_dsm");
  // Every answer of Cloudflare's edge carries its ray ID; anything else answered directly.
  curl_header* ray = nullptr;
  if (edge != nullptr) *edge = curl_easy_header(c, "CF-RAY", 0, CURLH_HEADER, -1, &ray) == CURLHE_OK && ray != nullptr;
  return base::OK();
}

Probe::ProbeFunc Probe::For(std::function<connector::Status(const std::string&)> status_of, ProbeFunc next) const {
  // The returned function keeps its own copy and does not depend on this object's lifetime.
  const Probe probe = *this;
  return [probe, status_of = std::move(status_of), next = std::move(next)](const base::Context& ctx,
                                                                           const std::string& provider) {
    if (provider != "cloudflare") return next ? next(ctx, provider) : connector::ProbeResult{false, connector::ErrNotConnected};
    const connector::Status s = status_of("cloudflare");
    if (s.State != connector::kStateConnected || s.Endpoints.empty()) {
      return connector::ProbeResult{false, connector::ErrNotConnected};
    }
    bool edge = false;
    const Error err = probe.Check(ctx, s.Endpoints.front().URL, &edge);
    // DSM answering without the edge's header gives no error but also no external verification.
    return connector::ProbeResult{!err && edge, err};
  };
}

}  // namespace cloudflare
