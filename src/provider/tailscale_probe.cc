/*
 * Opens connections through a SOCKS5 proxy and uses one for a single HTTP GET that decides whether
 * DSM answers at a URL. The dial splits the target, leaves the handshake to socksDial and turns
 * the kind of failure into an error. The probe rebuilds the URL, passes the dial to proxiedGet as
 * a callback and judges the status and body that come back.
 */
#include "provider/tailscale_probe.h"

#include <curl/curl.h>

#include <array>
#include <memory>

#include "base/digest.h"
#include "base/strings.h"
#include "connector/errors.h"
#include "provider/socks.h"

namespace provider {

using base::Error;
using base::Result;
using base::UniqueFd;

const Error ErrSOCKSTarget = base::NewError("invalid SOCKS target");
const Error ErrSOCKSAuthentication = base::NewError("SOCKS authentication refused");
const Error ErrSOCKSRefused = base::NewError("SOCKS connection refused");
const Error ErrSOCKSReply = base::NewError("invalid SOCKS reply");

namespace {

constexpr std::chrono::seconds kSOCKSLimit{5};
constexpr std::chrono::seconds kHeaderLimit{5};
constexpr std::chrono::seconds kRequestLimit{10};
constexpr size_t kBodyLimit = 65536;

const Error ErrServiceCheck = base::Coded("local_check_failed", "NAS-side service check failed");
const Error ErrNotVerified = base::Coded("local_check_failed", "DSM response not verified");


struct CurlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

Result<UniqueFd> dialTailscaleSOCKS(const base::Context& ctx, const std::string& proxy, const std::string& target) {
  const std::optional<base::HostPort> split = base::SplitHostPort(target);
  // SOCKS5 sends the host name behind a one-byte length, so 255 bytes is the most that fits.
  if (!split || split->host.empty() || split->host.size() > 255) return ErrSOCKSTarget;
  SOCKSResult r = socksDial(ctx, proxy, split->host, split->port, kSOCKSLimit, std::chrono::steady_clock::now() + kSOCKSLimit);
  switch (r.failure) {
    case SOCKSFailure::kNone:
      return std::move(r.conn);
    case SOCKSFailure::kAuthentication:
      return ErrSOCKSAuthentication;
    case SOCKSFailure::kRefused:
      return ErrSOCKSRefused;
    case SOCKSFailure::kReply:
      return ErrSOCKSReply;
    // These two have no fixed error of their own: they leave the switch, and the cause in r.err is
    // returned unchanged.
    case SOCKSFailure::kConnect:
    case SOCKSFailure::kIO:
      break;
  }
  return r.err;
}

Error probeTailscaleDSM(const base::Context& ctx, const std::string& socks, const std::string& base_url,
                        const std::string& ca_bundle) {
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  // curl_url_get allocates these strings. They start as null because the chain below stops at its
  // first failure, and curl_free accepts null.
  char* host = nullptr;
  char* port = nullptr;
  char* full = nullptr;
  const std::string query = "_connect_probe=" + base::RandomHex(16) +
                            "&api=SYNO.API.Info&method=query&query=SYNO.API.Auth&version=1";
  const bool ok = url && curl_url_set(url.get(), CURLUPART_URL, base_url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
                  curl_url_set(url.get(), CURLUPART_PATH, "/webapi/query.cgi", 0) == CURLUE_OK &&
                  curl_url_set(url.get(), CURLUPART_QUERY, query.c_str(), 0) == CURLUE_OK &&
                  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK &&
                  curl_url_get(url.get(), CURLUPART_URL, &full, 0) == CURLUE_OK;
  // Copied before the strings are freed. After a failure the pointers may be null, and a
  // std::string must not be built from null.
  const std::string target = ok ? std::string(host) + ":" + port : "";
  const std::string request = ok ? full : "";
  curl_free(host);
  curl_free(port);
  curl_free(full);
  if (!ok) return connector::ErrNotConnected;

  const ProxiedAnswer answer = proxiedGet(
      ctx, request, [&socks, &target](const base::Context& c) { return dialTailscaleSOCKS(c, socks, target); },
      kRequestLimit, kBodyLimit, ca_bundle, kHeaderLimit);
  if (!answer.transferred || answer.too_large || answer.status != 200) return ErrServiceCheck;
  return isDSMAnswer(answer.body) ? base::OK() : ErrNotVerified;
}

}  // namespace provider
