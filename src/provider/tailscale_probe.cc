#include "provider/tailscale_probe.h"

#include <curl/curl.h>

#include <array>
#include <memory>

#include "base/digest.h"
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

// Splits "host:port" at its last colon; brackets around an IPv6 host are dropped.
bool splitHostPort(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(digits);
  return true;
}


struct CurlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

Result<UniqueFd> dialTailscaleSOCKS(const base::Context& ctx, const std::string& proxy, const std::string& target) {
  std::string host;
  int port = 0;
  if (!splitHostPort(target, host, port) || port < 1 || port > 65535 || host.empty() || host.size() > 255) {
    return ErrSOCKSTarget;
  }
  SOCKSResult r = socksDial(ctx, proxy, host, port, kSOCKSLimit, std::chrono::steady_clock::now() + kSOCKSLimit);
  switch (r.failure) {
    case SOCKSFailure::kNone:
      return std::move(r.conn);
    case SOCKSFailure::kAuthentication:
      return ErrSOCKSAuthentication;
    case SOCKSFailure::kRefused:
      return ErrSOCKSRefused;
    case SOCKSFailure::kReply:
      return ErrSOCKSReply;
    case SOCKSFailure::kConnect:
    case SOCKSFailure::kIO:
      break;
  }
  return r.err;
}

Error probeTailscaleDSM(const base::Context& ctx, const std::string& socks, const std::string& base_url,
                        const std::string& ca_bundle) {
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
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
