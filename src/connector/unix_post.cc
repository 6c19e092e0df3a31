/*
 * Sends one JSON POST through a unix socket with libcurl and collects a bounded answer. PostUnix
 * sets up a fresh handle for each call, and a Transfer on its stack carries the state that the two
 * callbacks share: OnData fills the answer up to the limit, and OnProgress watches the context.
 * The result of the transfer is then sorted into an answer, no answer or a broken one.
 */
#include "connector/unix_post.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace connector {

using base::Error;
using base::Result;

const Error ErrNoAnswer = base::NewError("no answer on the control socket");

// call_once makes concurrent first callers wait until the set-up is finished, so none starts a
// transfer halfway through it.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {
curl_socket_t openCloexecSocket(void*, curlsocktype, curl_sockaddr* addr) {
  // The flag is set in the socket call itself; setting it afterwards would leave a gap in which
  // another thread's fork and exec could inherit the descriptor.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}
}  // namespace

void UseCloexecSockets(CURL* curl) { curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openCloexecSocket); }

namespace {

const Error ErrBrokenAnswer = base::NewError("broken answer on the control socket");

struct Transfer {
  UnixAnswer answer;
  size_t limit = 0;
  const base::Context* ctx = nullptr;
};

// With a limit of 10 and 8 bytes held, a chunk of 5 adds 2 and returns 0, which makes libcurl end
// with a write error. An answer of exactly 10 bytes is not marked truncated.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t room = t->limit - t->answer.body.size();
  if (n > room) {
    // Keep what fits and stop reading: the answer is judged on its first bytes alone.
    t->answer.body.append(data, room);
    t->answer.truncated = true;
    return 0;
  }
  t->answer.body.append(data, n);
  return n;
}

// A non-zero return aborts the transfer, so a context that ends early does not have to wait for
// the timeout.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}


struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<UnixAnswer> PostUnix(const base::Context& ctx, const std::string& socket, const std::string& url,
                            const std::string& body, size_t limit) {
  InitCurl();
  if (ctx.Err()) return ErrNoAnswer;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return ErrNoAnswer;
  // The limit for a context without a deadline.
  long left_ms = 8000;
  if (const auto deadline = ctx.Deadline()) {
    // Rounded up and held to at least 1, because libcurl reads 0 as no timeout: 0.4 ms left gives
    // 1, and so does a deadline already past.
    left_ms = static_cast<long>(std::max<int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::SteadyClock::now()).count(), 1));
  }
  Transfer transfer;
  transfer.ctx = &ctx;
  transfer.limit = limit;
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // The append returns the head of the same list, so the pointer must give it up first; otherwise
  // reset would free the list it is about to hold.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer; `body` outlives the blocking call below.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left_ms);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Without this libcurl never calls OnProgress.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  UseCloexecSockets(c);

  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
  // The write error that OnData causes at the limit counts as success. For other failures, status
  // 0 means that no HTTP response arrived.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.answer.truncated)) {
    return transfer.answer.status == 0 ? ErrNoAnswer : ErrBrokenAnswer;
  }
  return std::move(transfer.answer);
}

}  // namespace connector
