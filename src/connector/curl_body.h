// The body of one libcurl transfer, collected up to a limit and ended early when a context
// ends, and libcurl's handles freed by unique_ptr; for every libcurl client of the project. One
// transfer per value, on the thread that performs it.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/context.h"

namespace connector {

// A transfer's time limit: `limit`, or less when `ctx` ends sooner (at least 1 ms).
inline long TransferLimitMs(const base::Context& ctx, std::chrono::milliseconds limit) {
  if (const auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::SteadyClock::now());
    limit = std::clamp(left, std::chrono::milliseconds(1), limit);
  }
  return static_cast<long>(limit.count());
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* s) const { curl_free(s); }
};

struct httpAnswer {
  explicit httpAnswer(const base::Context& c, size_t l) : ctx(&c), limit(l) {}
  std::string body;
  bool too_large = false;
  const base::Context* ctx;
  size_t limit;

  // Sets the write and progress callbacks of `curl` to this answer.
  void Attach(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  }

 private:
  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* a = static_cast<httpAnswer*>(user);
    const size_t n = size * count;
    if (a->body.size() + n > a->limit) {
      a->too_large = true;
      return 0;
    }
    a->body.append(data, n);
    return n;
  }
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<httpAnswer*>(user)->ctx->Done() ? 1 : 0;
  }
};

}  // namespace connector
