/*
 * Asks the Cloudflare API two read-only questions and turns its answers into a zone name or a yes
 * or no. A request goes through get, which returns the raw status and body, and then through
 * zoneNameOf or nameInUseOf. Both of these start with resultOf, which checks the status and the
 * JSON envelope before the payload is looked at. Nothing is kept between requests: each has its
 * own curl handle, header list and answer buffer.
 */
#include "cloudflare/api.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "cloudflare/tunnel.h"
#include "connector/curl_body.h"
#include "connector/unix_post.h"

namespace cloudflare {

using base::Error;
using base::Result;
using Json = nlohmann::json;

namespace {

// 1 << 20 is 1,048,576 bytes, the limit given to the answer's buffer.
constexpr size_t kAnswerLimit = 1 << 20;
constexpr std::chrono::milliseconds kRequestLimit{15000};

// GET base+path(?name=value) with the certificate's token: the answer as it came.
Result<apiAnswer> get(const API& api, const base::Context& ctx, const cert& c, const std::string& path,
                 const std::string& name = "", const std::string& value = "") {
  connector::InitCurl();
  const Error failed = Coded("cloudflare_api_failed");
  std::unique_ptr<CURL, connector::CurlFree> curl(curl_easy_init());
  if (!curl) return failed;
  CURL* h = curl.get();
  std::string url = (api.Base.empty() ? std::string(kAPIBase) : api.Base) + path;
  // The value alone is escaped. The path and the name go into the URL as they are, so callers must
  // pass text that needs no escaping.
  if (!name.empty()) {
    std::unique_ptr<char, connector::CurlFree> escaped(curl_easy_escape(h, value.c_str(), static_cast<int>(value.size())));
    if (!escaped) return failed;
    url += "?" + name + "=" + escaped.get();
  }
  const std::string authorization = "Authorization: Bearer " + c.apiToken;
  std::unique_ptr<curl_slist, connector::CurlFree> headers(curl_slist_append(nullptr, authorization.c_str()));
  headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
  if (!headers) return failed;

  connector::httpAnswer a(ctx, kAnswerLimit);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The token goes to nothing but the API over HTTPS, and never along a redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl keeps a pointer to the list and does not copy it, so headers must live until the
  // transfer is over.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // An empty string turns proxies off, including one named in the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, connector::TransferLimitMs(ctx, kRequestLimit));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, nullptr);
  connector::UseCloexecSockets(h);
  a.Attach(h);
  if (!api.CABundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, api.CABundle.c_str());
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // A context that has ended comes first, so a caller who cancelled gets that error and not an
    // API failure.
    if (Error err = ctx.Err()) return err;
    return failed;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return apiAnswer{status, std::move(a.body)};
}

// The "result" of a successful answer.
Result<Json> resultOf(const apiAnswer& a) {
  const Error failed = Coded("cloudflare_api_failed");
  if (a.status == 401 || a.status == 403) return Coded("cloudflare_permission_denied");
  if (a.status != 200) return failed;
  // With exceptions off, broken JSON gives a discarded value, which is no object and fails the
  // next check. "success" must be the boolean true; the string "true" is refused.
  Json doc = Json::parse(a.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("success") || doc["success"] != true || !doc.contains("result")) return failed;
  return std::move(doc["result"]);
}

}  // namespace

Result<std::string> API::ZoneName(const base::Context& ctx, const cert& c) const {
  Result<apiAnswer> answer = get(*this, ctx, c, "/zones/" + c.zoneID);
  if (!answer.ok()) return answer.error();
  return zoneNameOf(*answer, c);
}

Result<bool> API::NameInUse(const base::Context& ctx, const cert& c, const std::string& name) const {
  Result<apiAnswer> answer = get(*this, ctx, c, "/zones/" + c.zoneID + "/dns_records", "name", name);
  if (!answer.ok()) return answer.error();
  return nameInUseOf(*answer);
}

Result<std::string> zoneNameOf(const apiAnswer& answer, const cert& c) {
  Result<Json> zone = resultOf(answer);
  if (!zone.ok()) return zone.error();
  const Json& z = *zone;
  // A missing member or one of another type becomes "", which then fails the comparisons below.
  const auto text = [](const Json& doc, const char* key) {
    return doc.is_object() && doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : std::string();
  };
  const std::string name = text(z, "name");
  // The checks on z come before z["account"] because reading a missing key of a const document is
  // undefined behaviour in this library.
  if (text(z, "id") != c.zoneID || !z.is_object() || !z.contains("account") ||
      text(z["account"], "id") != c.accountID || !validDomain(name)) {
    return Coded("cloudflare_api_failed");
  }
  return name;
}

Result<bool> nameInUseOf(const apiAnswer& answer) {
  Result<Json> records = resultOf(answer);
  if (!records.ok()) return records.error();
  // An empty list means that the name is free. One record of whatever type makes it taken.
  if (!records->is_array()) return Coded("cloudflare_api_failed");
  return !records->empty();
}

}  // namespace cloudflare
