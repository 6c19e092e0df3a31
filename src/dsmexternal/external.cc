/*
 * Makes one blocking GET to DSM's web API with libcurl and decodes the JSON answer. ReadExternal
 * checks the header values, sets up a fresh handle, lets httpAnswer collect the body, and then
 * rules out redirects before decoding. Each failing step returns the same error, so callers learn
 * that the read failed but not where. The handle, header list and body belong to the call, and
 * nothing is kept between calls.
 */
#include "dsmexternal/external.h"

#include <curl/curl.h>

#include <memory>

#include "base/strings.h"
#include "connector/curl_body.h"
#include "connector/unix_post.h"

namespace dsmexternal {

using base::Error;
using base::Result;

const Error ErrReadUnavailable = base::NewError("DSM read unavailable");

namespace {

constexpr size_t kBodyLimit = 65536;
constexpr std::chrono::milliseconds kLimit{5000};

// DSM's answer around the settings.
struct envelope {
  bool Success = false;
  // Stays empty when the answer carries no settings, which the caller must check before using it.
  std::optional<External> Data;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("success", self.Success, json::kAlways);
    field("data", self.Data, json::kAlways);
  }
};

// "Cookie" and "X-SYNO-TOKEN" values go into one header line each: line breaks are not theirs.
bool headerSafe(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

}  // namespace

Result<External> ReadExternal(const base::Context& ctx, const std::string& base, const std::string& cookie,
                              const std::string& token) {
  // Both values are checked before any curl work. The token is escaped for the URL below but goes
  // into its header as it is.
  if (!headerSafe(cookie) || !headerSafe(token)) return ErrReadUnavailable;
  connector::InitCurl();
  std::unique_ptr<CURL, connector::CurlFree> curl(curl_easy_init());
  if (!curl) return ErrReadUnavailable;
  const std::string url = base + "/webapi/entry.cgi?SynoToken=" + base::QueryEscape(token) +
                          "&api=SYNO.Core.Web.DSM.External&method=get&version=1";
  std::unique_ptr<curl_slist, connector::CurlFree> headers(curl_slist_append(nullptr, ("Cookie: " + cookie).c_str()));
  headers.reset(curl_slist_append(headers.release(), ("X-SYNO-TOKEN: " + token).c_str()));
  if (!headers) return ErrReadUnavailable;
  connector::httpAnswer b(ctx, kBodyLimit);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // curl keeps a pointer to this list and does not copy it, so the list must live until the
  // transfer is over.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps curl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, connector::TransferLimitMs(ctx, kLimit));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  connector::UseCloexecSockets(h);
  b.Attach(h);
  // CURLE_OK means that the transfer finished, not that the status was 200; an HTTP error page
  // gets past this line and has to fail at the decoding.
  if (curl_easy_perform(h) != CURLE_OK) return ErrReadUnavailable;
  // A redirect is never followed: its answer is not DSM's.
  char* location = nullptr;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  if ((status >= 300 && status < 400) || location != nullptr) return ErrReadUnavailable;
  envelope answer;
  // The order matters: the fields mean something only after a successful decode, and Data is
  // dereferenced only once it is known to be set.
  if (json::Decode(b.body, answer, json::Mode::kLenient) || !answer.Success || !answer.Data) return ErrReadUnavailable;
  return *answer.Data;
}

}  // namespace dsmexternal
