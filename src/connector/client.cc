#include "connector/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

namespace connector {

using base::Error;
using base::Result;
namespace json = base::json;

const Error ErrServiceUnavailable = base::NewError("connector service unavailable");
const Error ErrInvalidResponse = base::NewError("invalid connector response");

namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  bool truncated = false;
  const base::Context* ctx = nullptr;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t room = kResponseLimit - t->body.size();
  if (n > room) {
    // Keep what fits and stop reading: the answer is judged on its first bytes alone.
    t->body.append(data, room);
    t->truncated = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// Sockets are close-on-exec from birth: linkd starts other programs.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct ErrorKeys {
  std::string Error;
  std::string Code;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("error", self.Error, json::kAlways);
    field("code", self.Code, json::kAlways);
  }
};

struct StatusAnswer {
  Status status;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("status", self.status, json::kAlways);
  }
};

struct CheckAnswer {
  CheckResult check;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("check", self.check, json::kAlways);
  }
};

}  // namespace

Result<json::Value> Client::exchangeValue(const base::Context& parent, const std::string& operation,
                                          const json::OrderedValue& request) const {
  InitCurlOnce();
  const std::chrono::milliseconds limit = operation == "shutdown" ? ShutdownLimit : CallLimit;
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  if (ctx.Err()) return ErrServiceUnavailable;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return ErrServiceUnavailable;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.Deadline() - base::SteadyClock::now());
  const std::string url = "http://connector/" + operation;
  const std::string body = json::Dump(request);
  Transfer transfer;
  transfer.ctx = &ctx;
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, Socket.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.truncated)) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status == 0 ? ErrServiceUnavailable : ErrInvalidResponse;
  }

  Result<json::Value> answer = json::Parse(transfer.body);
  if (!answer.ok()) return ErrInvalidResponse;
  ErrorKeys keys;
  if (json::FromValue(*answer, keys, json::Mode::kLenient)) return ErrInvalidResponse;
  if (!keys.Code.empty()) return base::Coded(keys.Code, keys.Error);
  if (!keys.Error.empty()) return base::NewError(keys.Error);
  return answer;
}

StatusResult Client::Call(const base::Context& ctx, const std::string& operation,
                          const json::OrderedValue& request) const {
  StatusAnswer answer;
  if (Error err = exchange(ctx, operation, request, answer)) return {Status{}, err};
  return {answer.status, base::OK()};
}

CheckOutcome Client::Check(const base::Context& ctx, const std::string& provider) const {
  CheckAnswer answer;
  if (Error err = exchange(ctx, "check", json::ToValue(ProviderSelector{provider}), answer)) {
    return {CheckResult{}, err};
  }
  return {answer.check, base::OK()};
}

}  // namespace connector
