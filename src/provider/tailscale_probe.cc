#include "provider/tailscale_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "connector/errors.h"
#include "connector/unix_post.h"

namespace provider {

using base::Error;
using base::Result;
using base::UniqueFd;

const Error ErrSOCKSTarget = base::NewError("invalid SOCKS target");
const Error ErrSOCKSAuthentication = base::NewError("SOCKS authentication refused");
const Error ErrSOCKSRefused = base::NewError("SOCKS connection refused");
const Error ErrSOCKSReply = base::NewError("invalid SOCKS reply");

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kSOCKSLimit{5};
constexpr std::chrono::milliseconds kSlice{50};

const Error ErrTimedOut = base::SysError("socks", ETIMEDOUT);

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

// Waits until `fd` is ready for `events`, the deadline passes or the context ends.
Error await(const base::Context& ctx, int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (Error err = ctx.Err()) return err;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ErrTimedOut;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (rc < 0 && errno != EINTR) return base::SysError("poll", errno);
    if (rc > 0) return base::OK();
  }
}

Error sendAll(const base::Context& ctx, int fd, const std::string& data, Clock::time_point deadline) {
  for (size_t at = 0; at < data.size();) {
    if (Error err = await(ctx, fd, POLLOUT, deadline)) return err;
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return base::SysError("socks send", errno);
    if (n > 0) at += static_cast<size_t>(n);
  }
  return base::OK();
}

Result<std::string> readExactly(const base::Context& ctx, int fd, size_t size, Clock::time_point deadline) {
  std::string out(size, '\0');
  for (size_t at = 0; at < size;) {
    if (Error err = await(ctx, fd, POLLIN, deadline)) return err;
    const ssize_t n = ::recv(fd, out.data() + at, size - at, 0);
    if (n == 0) return base::SysError("socks receive", ECONNRESET);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return base::SysError("socks receive", errno);
    if (n > 0) at += static_cast<size_t>(n);
  }
  return out;
}

Result<UniqueFd> connectProxy(const base::Context& ctx, const std::string& proxy) {
  std::string host;
  int port = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!splitHostPort(proxy, host, port)) return base::SysError("socks proxy " + proxy, EINVAL);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return base::SysError("socks proxy " + proxy, EINVAL);
  }
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return base::SysError("socket", errno);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) return base::SysError("connect " + proxy, errno);
    if (Error err = await(ctx, fd.Get(), POLLOUT, Clock::now() + kSOCKSLimit)) return err;
    int so_error = 0;
    socklen_t so_len = sizeof(so_error);
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return base::SysError("connect", errno);
    if (so_error != 0) return base::SysError("connect " + proxy, so_error);
  }
  return fd;
}

}  // namespace

Result<UniqueFd> dialTailscaleSOCKS(const base::Context& ctx, const std::string& proxy, const std::string& target) {
  std::string host;
  int port = 0;
  if (!splitHostPort(target, host, port) || port < 1 || port > 65535 || host.empty() || host.size() > 255) {
    return ErrSOCKSTarget;
  }
  Result<UniqueFd> conn = connectProxy(ctx, proxy);
  if (!conn.ok()) return conn.error();
  const int fd = conn->Get();
  Clock::time_point deadline = Clock::now() + kSOCKSLimit;
  if (const auto ctx_deadline = ctx.Deadline(); ctx_deadline && *ctx_deadline < deadline) deadline = *ctx_deadline;

  if (Error err = sendAll(ctx, fd, std::string("\x05\x01\x00", 3), deadline)) return err;
  Result<std::string> method = readExactly(ctx, fd, 2, deadline);
  if (!method.ok()) return method.error();
  if (*method != std::string("\x05\x00", 2)) return ErrSOCKSAuthentication;

  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(host.size());
  request += host;
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  if (Error err = sendAll(ctx, fd, request, deadline)) return err;
  Result<std::string> head = readExactly(ctx, fd, 4, deadline);
  if (!head.ok()) return head.error();
  if (head->compare(0, 3, std::string("\x05\x00\x00", 3)) != 0) return ErrSOCKSRefused;
  size_t skip = 0;
  switch ((*head)[3]) {
    case 1:
      skip = 4;
      break;
    case 4:
      skip = 16;
      break;
    case 3: {
      Result<std::string> length = readExactly(ctx, fd, 1, deadline);
      if (!length.ok()) return length.error();
      skip = static_cast<unsigned char>((*length)[0]);
      break;
    }
    default:
      return ErrSOCKSReply;
  }
  Result<std::string> rest = readExactly(ctx, fd, skip + 2, deadline);
  if (!rest.ok()) return rest.error();
  // Handed over in blocking mode, without a deadline.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return base::SysError("fcntl", errno);
  return std::move(*conn);
}

namespace {

constexpr size_t kBodyLimit = 65536;
constexpr long kHandshakeMs = 5000;
constexpr long kRequestMs = 10000;
constexpr auto kHeaderLimit = std::chrono::seconds(5);

const Error ErrServiceCheck = base::Coded("local_check_failed", "NAS-side service check failed");
const Error ErrNotVerified = base::Coded("local_check_failed", "DSM response not verified");

struct probe {
  const base::Context* ctx = nullptr;
  std::string socks;
  std::string target;  // host:port of the base URL
  std::string body;
  bool too_large = false;
  bool headers = false;
  CURL* curl = nullptr;
  Clock::time_point started = Clock::now();
};

curl_socket_t openThroughSOCKS(void* user, curlsocktype, curl_sockaddr*) {
  auto* p = static_cast<probe*>(user);
  Result<UniqueFd> fd = dialTailscaleSOCKS(*p->ctx, p->socks, p->target);
  return fd.ok() ? fd->Release() : CURL_SOCKET_BAD;
}

int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* p = static_cast<probe*>(user);
  const size_t n = size * count;
  if (p->body.size() + n > kBodyLimit) {
    p->too_large = true;
    return 0;
  }
  p->body.append(data, n);
  return n;
}

size_t onHeader(char*, size_t size, size_t count, void* user) {
  static_cast<probe*>(user)->headers = true;
  return size * count;
}

// Ends the transfer when the context ends or the headers are late after the handshake.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<probe*>(user);
  if (p->ctx->Done()) return 1;
  curl_off_t connected_us = 0;
  if (!p->headers && curl_easy_getinfo(p->curl, CURLINFO_APPCONNECT_TIME_T, &connected_us) == CURLE_OK &&
      connected_us > 0) {
    const auto since = Clock::now() - (p->started + std::chrono::microseconds(connected_us));
    if (since > kHeaderLimit) return 1;
  }
  return 0;
}

std::string randomHex() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool verifiedDSM(const std::string& body) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || doc.value("success", false) != true || !doc.contains("data") || !doc["data"].is_object()) {
    return false;
  }
  const auto it = doc["data"].find("SYNO.API.Auth");
  if (it == doc["data"].end() || !it->is_object()) return false;
  const nlohmann::json& auth = *it;
  const auto path = auth.find("path");
  const auto min = auth.find("minVersion");
  const auto max = auth.find("maxVersion");
  if (path == auth.end() || !path->is_string() || min == auth.end() || !min->is_number() || max == auth.end() ||
      !max->is_number()) {
    return false;
  }
  const std::string p = path->get<std::string>();
  return (p == "entry.cgi" || p == "auth.cgi") && min->get<double>() > 0 && max->get<double>() >= min->get<double>();
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Error probeTailscaleDSM(const base::Context& ctx, const std::string& socks, const std::string& base_url,
                        const std::string& ca_bundle) {
  connector::InitCurl();
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  char* host = nullptr;
  char* port = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base_url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    curl_free(host);
    curl_free(port);
    return connector::ErrNotConnected;
  }
  probe p;
  p.ctx = &ctx;
  p.socks = socks;
  p.target = std::string(host) + ":" + port;
  const std::string resolve = p.target + ":127.0.0.1";
  curl_free(host);
  curl_free(port);
  const std::string query = "_connect_probe=" + randomHex() +
                            "&api=SYNO.API.Info&method=query&query=SYNO.API.Auth&version=1";
  char* full = nullptr;
  if (curl_url_set(url.get(), CURLUPART_PATH, "/webapi/query.cgi", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) {
    curl_free(full);
    return connector::ErrNotConnected;
  }
  const std::string request_url = full;
  curl_free(full);

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return ErrServiceCheck;
  p.curl = curl.get();
  std::unique_ptr<curl_slist, CurlFree> headers(curl_slist_append(nullptr, "Cache-Control: no-cache, no-store"));
  std::unique_ptr<curl_slist, CurlFree> resolved(curl_slist_append(nullptr, resolve.c_str()));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request_url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolved.get());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kHandshakeMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestMs);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openThroughSOCKS);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &p);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, alreadyConnected);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &p);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &p);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &p);
  if (!ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle.c_str());

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || p.too_large || status != 200) return ErrServiceCheck;
  return verifiedDSM(p.body) ? base::OK() : ErrNotVerified;
}

}  // namespace provider
