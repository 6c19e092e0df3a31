/*
 * Opens TCP connections through a SOCKS5 proxy and runs HTTP GETs with libcurl over sockets that a
 * caller's dial function supplies. The dialer keeps its socket non-blocking and sends every wait
 * through one polling helper, so deadlines and cancellation hold in each step of the handshake.
 * The GET passes one state record to all its libcurl callbacks, which open the socket, collect the
 * body and end the transfer early. Two helpers stand apart: one finds a free loopback port, the
 * other decides whether a body is a valid DSM API answer.
 */
#include "provider/socks.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "connector/unix_post.h"
#include "base/strings.h"

namespace provider {

using base::Error;
using base::Result;
using base::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;
// The longest single poll. A context that ends during a wait is noticed after about 50 ms at most,
// even when the deadline is seconds away.
constexpr std::chrono::milliseconds kSlice{50};

// Waits until `fd` is ready for `events`, the deadline passes or the context ends.
Error await(const base::Context& ctx, int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Checked before the clock, so when both have run out the caller sees the context's error and
    // not a timeout.
    if (Error err = ctx.Err()) return err;
    // The cast drops fractions, so less than one whole millisecond left counts as expired. That
    // also keeps the poll timeout at 1 or more.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::SysError("socks", ETIMEDOUT);
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (rc < 0 && errno != EINTR) return base::SysError("poll", errno);
    // Poll also reports errors and hang-ups this way, so success means only that the next call
    // will not block. That call, or the socket's error option, tells what really happened.
    if (rc > 0) return base::OK();
  }
}

// A send may take only part of the data. If 10 of 18 bytes go out, the next round waits again and
// sends the remaining 8. MSG_NOSIGNAL turns a closed peer into an error return instead of a
// SIGPIPE that could end the process.
Error sendAll(const base::Context& ctx, int fd, const std::string& data, Clock::time_point deadline) {
  for (size_t at = 0; at < data.size();) {
    if (Error err = await(ctx, fd, POLLOUT, deadline)) return err;
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return base::SysError("socks send", errno);
    if (n > 0) at += static_cast<size_t>(n);
  }
  return base::OK();
}

// Never asks for more than is still missing, so bytes that follow a reply stay in the socket for
// whoever uses it next. A peer that closes early is an error here, never a short result.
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

// The proxy must be given as an IP literal with a port; a host name is refused with EINVAL, so no
// lookup happens here. The limit covers only the connect and starts counting when the wait begins.
Result<UniqueFd> connectProxy(const base::Context& ctx, const std::string& proxy, std::chrono::milliseconds limit) {
  const std::optional<base::HostPort> split = base::SplitHostPort(proxy);
  if (!split) return base::SysError("socks proxy " + proxy, EINVAL);
  const std::string& host = split->host;
  const auto port = static_cast<uint16_t>(split->port);
  sockaddr_storage addr{};
  socklen_t len = 0;
  // Both pointers view the same storage. Only the branch whose parse succeeds sets the family and
  // length used below.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return base::SysError("socks proxy " + proxy, EINVAL);
  }
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return base::SysError("socket", errno);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // A non-blocking connect normally reports that it is in progress. It can also succeed at once,
    // and then the wait is skipped.
    if (errno != EINPROGRESS) return base::SysError("connect " + proxy, errno);
    if (Error err = await(ctx, fd.Get(), POLLOUT, Clock::now() + limit)) return err;
    // A socket becomes writable when the connect fails as well, so its pending error has to be
    // read to tell the two apart.
    int so_error = 0;
    socklen_t so_len = sizeof(so_error);
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return base::SysError("connect", errno);
    if (so_error != 0) return base::SysError("connect " + proxy, so_error);
  }
  return fd;
}

// The error stays empty where the proxy's answer itself is the reason, since no system call has
// failed then.
SOCKSResult failed(SOCKSFailure failure, Error err = base::OK()) {
  SOCKSResult r;
  r.failure = failure;
  r.err = std::move(err);
  return r;
}

}  // namespace

// Runs the SOCKS5 exchange in its fixed order: greeting, chosen method, request, reply. Each way
// to fail has its own kind, so callers can tell an unreachable proxy from one that refused the
// target. The connect has its own limit, and the handshake that follows has an absolute deadline.
SOCKSResult socksDial(const base::Context& ctx, const std::string& proxy, const std::string& host, int port,
                      std::chrono::milliseconds connect_limit, Clock::time_point handshake_deadline) {
  Result<UniqueFd> conn = connectProxy(ctx, proxy, connect_limit);
  if (!conn.ok()) return failed(SOCKSFailure::kConnect, conn.error());
  // A borrowed number; the connection object keeps ownership until it is moved into the result at
  // the end.
  const int fd = conn->Get();
  Clock::time_point deadline = handshake_deadline;
  // The earlier of the two deadlines wins, so a caller's context can shorten the handshake but not
  // extend it.
  if (const auto ctx_deadline = ctx.Deadline(); ctx_deadline && *ctx_deadline < deadline) deadline = *ctx_deadline;

  // The length is given because the message contains a zero byte, at which a plain C string would
  // end. It offers one method, no authentication, so any other choice by the proxy is a failure.
  if (Error err = sendAll(ctx, fd, std::string("\x05\x01\x00", 3), deadline)) return failed(SOCKSFailure::kIO, err);
  Result<std::string> method = readExactly(ctx, fd, 2, deadline);
  if (!method.ok()) return failed(SOCKSFailure::kIO, method.error());
  if (*method != std::string("\x05\x00", 2)) return failed(SOCKSFailure::kAuthentication);

  // Address type 3 sends the host as a name with a length byte in front, which leaves the lookup
  // to the proxy.
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(host.size());
  request += host;
  // The port goes out high byte first: 5001 is 0x1389, sent as 0x13 and then 0x89.
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  if (Error err = sendAll(ctx, fd, request, deadline)) return failed(SOCKSFailure::kIO, err);
  Result<std::string> head = readExactly(ctx, fd, 4, deadline);
  if (!head.ok()) return failed(SOCKSFailure::kIO, head.error());
  if (head->compare(0, 3, std::string("\x05\x00\x00", 3)) != 0) return failed(SOCKSFailure::kRefused);
  // The reply ends with an address of varying size and a two-byte port. Neither is used, but both
  // must be read, or they would look like the first bytes from the target. An IPv4 reply leaves 4
  // + 2 = 6 bytes to read.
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
      if (!length.ok()) return failed(SOCKSFailure::kIO, length.error());
      // The cast through unsigned char matters where char is signed: a length of 200 would turn
      // negative and then become a huge size.
      skip = static_cast<unsigned char>((*length)[0]);
      break;
    }
    default:
      return failed(SOCKSFailure::kReply);
  }
  Result<std::string> rest = readExactly(ctx, fd, skip + 2, deadline);
  if (!rest.ok()) return failed(SOCKSFailure::kIO, rest.error());
  // Only the timed steps above needed non-blocking mode, so the socket is handed over as an
  // ordinary blocking one.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return failed(SOCKSFailure::kIO, base::SysError("fcntl", errno));
  }
  SOCKSResult ok;
  ok.conn = std::move(*conn);
  return ok;
}

namespace {

// The state behind every libcurl callback of one GET. It lives on the stack of that call and
// borrows what it points to, so it is valid only until the transfer returns. The start time is
// taken when it is created, just before the transfer is set up.
struct transfer {
  const base::Context* ctx = nullptr;
  const ProxyDial* dial = nullptr;
  ProxiedAnswer* answer = nullptr;
  size_t body_limit = 0;
  std::chrono::milliseconds header_limit{0};
  bool headers = false;
  CURL* curl = nullptr;
  Clock::time_point started = Clock::now();
};

// Ignores the address libcurl offers and uses the caller's dial function instead. The dial error
// is kept in the answer because libcurl itself can report only that no socket was opened. Release
// hands the descriptor to libcurl, which closes it.
curl_socket_t openThroughProxy(void* user, curlsocktype, curl_sockaddr*) {
  auto* t = static_cast<transfer*>(user);
  Result<UniqueFd> fd = (*t->dial)(*t->ctx);
  if (!fd.ok()) {
    t->answer->dial_err = fd.error();
    return CURL_SOCKET_BAD;
  }
  return fd->Release();
}

// The socket already leads to the target through the proxy. Without this answer libcurl would call
// connect on it again.
int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Returning fewer bytes than were offered makes libcurl abort. With a limit of 1000 and 900 bytes
// held, a block of 200 sets the flag and none of it is added; a body of exactly 1000 is still
// accepted.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  const size_t n = size * count;
  if (t->answer->body.size() + n > t->body_limit) {
    t->answer->too_large = true;
    return 0;
  }
  t->answer->body.append(data, n);
  return n;
}

size_t onHeader(char*, size_t size, size_t count, void* user) {
  // The status line arrives here too, so the first line of any response switches off the header
  // limit.
  static_cast<transfer*>(user)->headers = true;
  return size * count;
}

// Ends the transfer when the context ends, or when the headers are late after the handshake.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  // A return value other than zero makes libcurl end the transfer.
  if (t->ctx->Done()) return 1;
  curl_off_t connected_us = 0;
  // The handshake time stays zero until TLS is up, so this limit does not apply to plain http or
  // while the handshake is still running.
  if (t->header_limit.count() > 0 && !t->headers &&
      curl_easy_getinfo(t->curl, CURLINFO_APPCONNECT_TIME_T, &connected_us) == CURLE_OK && connected_us > 0) {
    // libcurl counts from the start of the transfer, so the value is added to the start time. With
    // the handshake done at 300 ms and a limit of 2000 ms, the transfer ends if no header has come
    // by about 2300 ms.
    if (Clock::now() - (t->started + std::chrono::microseconds(connected_us)) > t->header_limit) return 1;
  }
  return 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Any URL or setup failure returns the untouched answer, so callers must look at the transferred
// flag before they use the rest. The overall limit includes the time spent in the dial function,
// which runs inside the transfer.
ProxiedAnswer proxiedGet(const base::Context& ctx, const std::string& url, const ProxyDial& dial,
                         std::chrono::milliseconds limit, size_t body_limit, const std::string& ca_bundle,
                         std::chrono::milliseconds header_limit) {
  connector::InitCurl();
  ProxiedAnswer answer;
  // libcurl must not look the name up: it only ever reaches the proxy through `dial`.
  std::unique_ptr<CURLU, CurlFree> parsed(curl_url());
  char* host = nullptr;
  // The default port flag fills in 80 or 443 when the URL names none, because the pinned entry
  // below needs a number.
  char* port = nullptr;
  const bool ok = parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  const std::string name = ok ? host : "";
  // An address literal is never looked up; a name is pinned to loopback.
  const std::string resolve = ok && name.find(':') == std::string::npos && name[0] != '[' ? name + ":" + port + ":127.0.0.1" : "";
  // Both strings belong to libcurl and may be freed now, as their text has been copied. If parsing
  // failed they can still be null, which curl_free accepts.
  curl_free(host);
  curl_free(port);
  if (!ok) return answer;

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return answer;
  transfer t;
  t.ctx = &ctx;
  t.dial = &dial;
  t.answer = &answer;
  t.body_limit = body_limit;
  t.header_limit = header_limit;
  t.curl = curl.get();
  // libcurl keeps only a pointer to each list, so both must stay alive until the transfer is over.
  std::unique_ptr<curl_slist, CurlFree> headers(curl_slist_append(nullptr, "Cache-Control: no-cache, no-store"));
  std::unique_ptr<curl_slist, CurlFree> resolved(resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str()));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolved.get());
  // An empty string also overrides proxy settings from the environment, which would otherwise
  // change where the request goes.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Together with the next option this gives each GET a connection of its own, so the dial
  // function is really used and no open connection is left behind.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  // A redirect is returned as its own status, since following it could lead to a host that the
  // dial function was not made for.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (header_limit.count() > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(header_limit.count()));
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openThroughProxy);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, alreadyConnected);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // The progress callback is called only when this option is off, and cancellation depends on it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle.c_str());
  const CURLcode rc = curl_easy_perform(c);
  // The status is read even after a failure. A body over the limit can leave status 200 with
  // transferred false, and an HTTP error such as 404 still counts as transferred. Without any
  // response the status is 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.transferred = rc == CURLE_OK;
  return answer;
}

// Binds with port 0, which lets the kernel pick a free port, and reads the choice back. Only the
// number is returned, not the socket, so the caller still has to bind the port itself.
Result<int> reserveLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return base::SysError("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd.Get(), 1) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::SysError("reserve a loopback port", errno);
  }
  // The kernel fills in the port in network byte order, so it is converted before use.
  return static_cast<int>(ntohs(addr.sin_port));
}

// Accepts only a successful answer that describes the login API with one of two known paths and a
// sensible version range.
bool isDSMAnswer(const std::string& body) {
  // With exceptions off, text that is not JSON gives a discarded value, which fails the object
  // test below. The document is const, so each member must be known to exist before it is read
  // with brackets.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  // Every member is looked at by its kind first: the body is the far side's, and a member of
  // another kind must read as a wrong answer, never as a failed conversion.
  if (!doc.is_object() || !doc.contains("success") || doc["success"] != true || !doc.contains("data") ||
      !doc["data"].is_object()) {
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
  // The lowest version must be above zero and the highest not below it: 1 to 7 passes, 3 to 2 does
  // not. Comparing as double takes whole and fractional JSON numbers alike.
  return (p == "entry.cgi" || p == "auth.cgi") && min->get<double>() > 0 && max->get<double>() >= min->get<double>();
}

}  // namespace provider
