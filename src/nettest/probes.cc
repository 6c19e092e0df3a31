/*
 * Finds out what the network around a NAS lets through: the router's external address, outbound
 * UDP, QUIC, IPv6, name resolution, HTTPS and the clock's accuracy. Observe starts five probes
 * side by side, each with its own Observations, and merges them after the last has returned, so
 * the probes need no lock between them. STUN and QUIC both go through resolve and askUDP; the
 * router probe tries NAT-PMP before UPnP. Socket waits are cut into short slices so that a
 * cancelled context is noticed soon. In askUDP and echoGateway, kNo means the test failed, while a
 * context that ends early gives kUnknown.
 */
#include "nettest/probes.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "connector/curl_body.h"
#include "connector/unix_post.h"
#include "ipv6/inspect.h"
#include "nettest/packets.h"

#include <ares.h>

#include "base/scope_guard.h"

extern "C" {
#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>
#include <natpmp.h>
}

namespace nettest {
namespace {

using base::Error;
using base::Result;
using base::UniqueFd;
using Clock = base::SteadyClock;
using std::chrono::milliseconds;

// Handed to connector::httpAnswer for both UPnP answers, the description and the SOAP reply.
constexpr size_t kDescriptionLimit = 65536;
constexpr milliseconds kSlice{50};  // how often a wait looks at its context
// Spaces out askUDP's repeats: with a limit of 2500 ms the question goes out at about 0, 1000 and
// 2000 ms.
constexpr milliseconds kResend{1000};

const Error ErrNoAddress = base::NewError("no address");

// The pieces point into `text`, which must outlive them. Empty pieces are kept: "a  b" split at
// spaces gives "a", "" and "b", a trailing separator adds an empty last piece, and an empty text
// gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at <= text.size();) {
    const size_t next = std::min(text.find(sep, at), text.size());
    out.push_back(text.substr(at, next - at));
    at = next + 1;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

Result<std::string> readTable(const std::string& path) {
  Result<UniqueFd> fd = base::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) return fd.error();
  return base::ReadLimited(fd->Get(), 1 << 20);
}

// The time left until `end` or the context's deadline, whichever is first.
milliseconds leftUntil(const base::Context& ctx, Clock::time_point end) {
  if (const auto deadline = ctx.Deadline()) end = std::min(end, *deadline);
  // A moment already past gives 0 and not a negative number, which poll would take as "wait for
  // ever". The cast rounds down, so less than a millisecond left also counts as 0 and waitReadable
  // stops there.
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(end - Clock::now()));
}

// Waits until `fd` is readable, `end` passes or the context ends; true when readable.
bool waitReadable(const base::Context& ctx, int fd, Clock::time_point end) {
  for (;;) {
    if (ctx.Done()) return false;
    const milliseconds left = leftUntil(ctx, end);
    if (left.count() == 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Sleeping at most kSlice at a time bounds how late a cancelled context is seen. A time-out or
    // a signal just goes round again, and the time left is worked out anew.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    // poll also returns a positive count for an error on the socket, so true does not promise
    // data: the caller's read may still fail.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// c-ares' sockets, close-on-exec from birth: the daemon starts other programs.
ares_socket_t aresSocket(int domain, int type, int protocol, void*) {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}
int aresClose(ares_socket_t fd, void*) { return ::close(fd); }
int aresConnect(ares_socket_t fd, const sockaddr* to, ares_socklen_t len, void*) {
  return ::connect(fd, to, len);
}
ares_ssize_t aresRecvFrom(ares_socket_t fd, void* buf, size_t n, int flags, sockaddr* from,
                          ares_socklen_t* len, void*) {
  return ::recvfrom(fd, buf, n, flags, from, len);
}
ares_ssize_t aresSendv(ares_socket_t fd, const iovec* parts, int count, void*) {
  return ::writev(fd, parts, count);
}
// c-ares takes a complete set of functions, so four plain forwards accompany aresSocket, the one
// that changes anything. The order must match the library's struct: socket, close, connect,
// receive, send.
const ares_socket_functions kAresSockets = {aresSocket, aresClose, aresConnect, aresRecvFrom, aresSendv};

// A host's first IPv4 address, looked up with c-ares (the resolver's own reading of
// resolv.conf and hosts: the device programs are static and have no NSS), waited for here.
Result<sockaddr_in> resolve(const base::Context& ctx, const std::string& host, uint16_t port,
                            const std::string& servers) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  // A dotted IPv4 address is finished here, with no resolver and no wait.
  if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return out;
  // The STUN and QUIC probes can arrive here together. C++ runs a function-local static's
  // initializer once and makes other threads wait for it; the result is kept, so a failure also
  // holds for later calls.
  static const int initialized = ::ares_library_init(ARES_LIB_INIT_ALL);
  if (initialized != ARES_SUCCESS) return ErrNoAddress;
  // Shared with the callback below: `done` ends the wait loop, and `address` stays empty when the
  // lookup fails or brings no IPv4 address.
  struct Lookup {
    bool done = false;
    std::optional<in_addr> address;
  } lookup;
  ares_options options{};
  options.timeout = 1000;
  options.tries = 2;
  ares_channel channel = nullptr;
  if (::ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
    return ErrNoAddress;
  }
  // Destroying the channel ends an unfinished lookup through its callback: `lookup` outlives it.
  base::ScopeGuard destroy([channel] { ::ares_destroy(channel); });
  ::ares_set_socket_functions(channel, &kAresSockets, nullptr);
  // A non-empty list replaces the name servers c-ares found by itself; an empty one leaves them in
  // place.
  if (!servers.empty() && ::ares_set_servers_ports_csv(channel, servers.c_str()) != ARES_SUCCESS)
    return ErrNoAddress;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET;
  ::ares_getaddrinfo(
      channel, host.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* result) {
        // May run inside ares_getaddrinfo itself when the answer is already at hand, later from
        // ares_process_fd, or from ares_destroy. For that reason the loop below tests `done`
        // before it polls, and `done` is set whatever the status.
        auto* l = static_cast<Lookup*>(arg);
        l->done = true;
        if (status != ARES_SUCCESS || result == nullptr) return;
        for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
          if (n->ai_family == AF_INET && !l->address) {
            // Copied out: the address need not be aligned for sockaddr_in on 32-bit ARM.
            sockaddr_in in{};
            std::memcpy(&in, n->ai_addr, std::min(sizeof in, static_cast<size_t>(n->ai_addrlen)));
            l->address = in.sin_addr;
          }
        }
        ::ares_freeaddrinfo(result);
      },
      &lookup);
  // Drives the lookup on this thread: ask c-ares which sockets it cares about, poll them, and hand
  // the events back until the callback has run.
  while (!lookup.done) {
    if (ctx.Done()) return ctx.Err();
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
    // The mask tells for each slot whether c-ares wants to read or write there. Its sockets can
    // change with each processing step, so the list is built afresh on each pass.
    const int mask = ::ares_getsock(channel, socks.data(), ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events != 0) fds.push_back({socks[static_cast<size_t>(i)], events, 0});
    }
    // An upper bound for ares_timeout, which returns the sooner of this and the resolver's next
    // time-out. 50 ms is written as 50000 microseconds and comes out again as 50 for poll.
    timeval most{0, static_cast<suseconds_t>(kSlice.count() * 1000)}, wait{};
    const timeval* next = ::ares_timeout(channel, &most, &wait);
    const int ms = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
    if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR) return ErrNoAddress;
    bool any = false;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      // Errors and hang-ups are passed on as readable below, so that c-ares reads the socket and
      // finds out about them itself.
      any = true;
      ::ares_process_fd(channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? p.fd : ARES_SOCKET_BAD,
                        (p.revents & POLLOUT) != 0 ? p.fd : ARES_SOCKET_BAD);
    }
    if (!any) ::ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the resolver's time-outs
  }
  if (!lookup.address) return ErrNoAddress;
  out.sin_addr = *lookup.address;
  return out;
}

std::string addressText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
  return text;
}

template <size_t N>
void randomFill(std::array<uint8_t, N>& out) {
  // A true result is treated as failure, and only then is the clock used instead.
  if (base::RandomBytes(std::span<unsigned char>(out.data(), out.size()))) {
    // A transaction id only tells our answers from stray ones: the time will do.
    const auto t = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    // Takes the clock's eight bytes, lowest first, and starts over after them: in a 12-byte id,
    // bytes 8 to 11 repeat bytes 0 to 3.
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(t >> ((i % 8) * 8));
  }
}

// One UDP question to `to`, asked again every second, until `accept` takes an answer from `to`
// itself, `limit` passes (kNo) or the context ends first (kUnknown).
Seen askUDP(const base::Context& ctx, const sockaddr_in& to, const std::vector<uint8_t>& question,
            milliseconds limit, const std::function<bool(std::string_view)>& accept, std::string& detail) {
  // Non-blocking, because poll can report a datagram that the kernel then drops; a blocking read
  // would outlast both the limit and the context.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) {
    detail = "no UDP socket could be opened";
    return Seen::kUnknown;
  }
  const auto end = Clock::now() + limit;
  // Due at once, so the first pass of the loop sends the question.
  auto next_send = Clock::now();
  std::array<char, 2048> buf{};
  while (Clock::now() < end && !ctx.Done()) {
    if (Clock::now() >= next_send) {
      // A full buffer or a signal is passed over as if the question had gone out, and the next try
      // comes a second later. Other errors end the probe immediately with kNo.
      if (::sendto(fd.Get(), question.data(), question.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof(to)) < 0 &&
          errno != EAGAIN && errno != EINTR) {
        detail = errno == ENETUNREACH ? "the network has no IPv4 route" : "the question could not be sent";
        return Seen::kNo;
      }
      next_send = Clock::now() + kResend;
    }
    // Wakes for whichever comes first, the end or the next repeat; false leads back to the loop's
    // own checks, which tell the two apart.
    if (!waitReadable(ctx, fd.Get(), std::min(end, next_send))) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n =
        ::recvfrom(fd.Get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;  // an ICMP error the kernel queued: keep asking until the limit
    // An answer from any other address is not the server's.
    if (from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port) continue;
    // A packet that `accept` refuses does not end the wait, so a stray or damaged datagram cannot
    // hide the real answer behind it.
    if (accept(std::string_view(buf.data(), static_cast<size_t>(n)))) return Seen::kYes;
  }
  // Silence proves nothing if the context cut the wait short, so this is kept apart from a limit
  // that ran out in full.
  if (ctx.Done() && Clock::now() < end) {
    detail = "the test ended before an answer came";
    return Seen::kUnknown;
  }
  detail = "no answer within " + std::to_string(limit.count()) + " ms";
  return Seen::kNo;
}

void probeSTUN(const base::Context& ctx, const Targets& t, const Timings& timings, Observations& out) {
  Result<sockaddr_in> server = resolve(ctx, t.StunHost, t.StunPort, t.NameServers);
  if (!server.ok()) {
    // Without an address no datagram was sent, so nothing is known about UDP either way.
    out.UDP = Seen::kUnknown;
    out.UDPDetail = "the STUN server's name " + t.StunHost + " did not resolve";
    return;
  }
  StunTransaction id{};
  // Drawn once and used for each repeat, so a late answer to an earlier sending still matches.
  randomFill(id);
  std::string mapped;
  std::string detail;
  out.UDP = askUDP(
      ctx, *server, StunBindingRequest(id), timings.Exchange,
      [&](std::string_view packet) {
        // `mapped` is filled only from the packet that also ends the wait; after a failure
        // PublicAddress is therefore empty.
        std::optional<std::string> a = StunMappedAddress(packet, id);
        if (a) mapped = *a;
        return a.has_value();
      },
      detail);
  out.PublicAddress = mapped;
  // askUDP's detail is worked into a sentence for kNo, as in "gave no answer within 3000 ms:
  // outbound UDP is blocked". For kUnknown it is used as it stands, and for kYes it is empty.
  out.UDPDetail = out.UDP == Seen::kNo
                      ? "the STUN server " + t.StunHost + " gave " + detail + ": outbound UDP is blocked"
                      : detail;
}

void probeQUIC(const base::Context& ctx, const Targets& t, const Timings& timings, Observations& out) {
  Result<sockaddr_in> edge = resolve(ctx, t.QuicHost, t.QuicPort, t.NameServers);
  if (!edge.ok()) {
    out.QUIC = Seen::kUnknown;
    out.QUICDetail = "Cloudflare's edge " + t.QuicHost + " did not resolve";
    return;
  }
  QuicIds ids;
  randomFill(ids.destination);
  randomFill(ids.source);
  std::string detail;
  // The Initial names a version the server is not expected to support, so a QUIC server answers
  // with a Version Negotiation packet before any TLS takes place. Matching both ids ties that
  // answer to this question.
  out.QUIC = askUDP(
      ctx, *edge, QuicInitial(ids), timings.Exchange,
      [&](std::string_view packet) { return IsVersionNegotiation(packet, ids); }, detail);
  out.QUICDetail =
      out.QUIC == Seen::kYes  ? "Cloudflare's edge answered QUIC on UDP " + std::to_string(t.QuicPort)
      : out.QUIC == Seen::kNo ? "Cloudflare's edge gave " + detail + " on UDP " + std::to_string(t.QuicPort)
                              : detail;
}

// NAT-PMP through libnatpmp: its socket is made close-on-exec at once and waited on here, so
// the wait follows the context.
bool natPMP(const base::Context& ctx, const Targets& t, const Timings& timings, Observations& out,
            std::string& why) {
  natpmp_t n{};
  int rc = 0;
  // With no gateway given, libnatpmp looks up the default one itself. Otherwise the 1 forces the
  // given address, which must be in network byte order, as inet_pton leaves it.
  if (t.NatPMPGateway.empty()) {
    rc = ::initnatpmp(&n, 0, 0);
  } else {
    in_addr gw{};
    if (::inet_pton(AF_INET, t.NatPMPGateway.c_str(), &gw) != 1) {
      why = "the gateway address is not IPv4";
      return false;
    }
    rc = ::initnatpmp(&n, 1, gw.s_addr);
  }
  if (rc == NATPMP_ERR_CANNOTGETGATEWAY) {
    why = "the NAS has no IPv4 default gateway";
    return false;
  }
  if (rc < 0) {
    why = "NAT-PMP could not be asked";
    return false;
  }
  (void)::fcntl(n.s, F_SETFD, FD_CLOEXEC);
  // From here on the socket is open, and each way out of the function has to call this once.
  const auto close = [&n] { ::closenatpmp(&n); };
  if (::sendpublicaddressrequest(&n) < 0) {
    close();
    why = "the NAT-PMP question could not be sent";
    return false;
  }
  const auto end = Clock::now() + timings.Exchange;
  natpmpresp_t answer{};
  rc = NATPMP_TRYAGAIN;
  while (rc == NATPMP_TRYAGAIN && Clock::now() < end && !ctx.Done()) {
    // libnatpmp keeps its own schedule of repeats, and this is the time until the next one is due.
    // readnatpmpresponseorretry has to be called even when nothing arrived, because that call is
    // what sends the repeat.
    timeval wait{};
    ::getnatpmprequesttimeout(&n, &wait);
    const auto retry = Clock::now() + milliseconds(wait.tv_sec * 1000 + wait.tv_usec / 1000);
    (void)waitReadable(ctx, n.s, std::min(end, retry));
    rc = ::readnatpmpresponseorretry(&n, &answer);
  }
  close();
  // The test of `rc` is essential: NATPMP_RESPTYPE_PUBLICADDRESS is 0, which is also the type
  // found in the zeroed answer when nothing was received.
  if (rc >= 0 && answer.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &answer.pnu.publicaddress.addr, text, sizeof(text));
    out.RouterAddress = text;
    out.RouterVia = "NAT-PMP";
    return true;
  }
  // TRYAGAIN is still here when the time ran out or the context ended in mid-wait. The branch for
  // other negative codes must come after the two named ones, and it leaves out a packet from the
  // wrong source, which counts as no answer from the router.
  if (rc == NATPMP_TRYAGAIN || rc == NATPMP_ERR_RECVFROM) {
    why = "the router did not answer NAT-PMP";
  } else if (rc == NATPMP_ERR_NOGATEWAYSUPPORT) {
    why = "the router does not speak NAT-PMP";
  } else if (rc < 0 && rc != NATPMP_ERR_WRONGPACKETSOURCE) {
    why = "the router's NAT-PMP answer made no sense";
  } else {
    why = "the router did not answer NAT-PMP";
  }
  return false;
}

// The value of the header `name` in an HTTP-style answer (SSDP's), or "".
std::string headerValue(std::string_view answer, std::string_view name) {
  // Lines end in CR LF: the split takes the LF and TrimSpace the CR. Only the first colon
  // separates, so a URL's own colons stay in the value, and a status line without a colon is
  // passed over. The first header of that name wins.
  for (std::string_view line : split(answer, '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equalFold(base::TrimSpace(line.substr(0, colon)), name)) continue;
    return std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return "";
}

// A transfer given up while its name is still being looked up returns at once, leaving the
// lookup's thread to end by itself, rather than waiting for the C library's resolver.
void quickExit(CURL* h) {
#if LIBCURL_VERSION_NUM >= 0x075700
  // The option came with libcurl 7.87.0, and 0x57 is 87, so the guard above lets older headers
  // compile without it.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#else
  (void)h;
#endif
}

// An HTTP request of the UPnP probe: only to the router that answered, no redirect.
Result<std::string> upnpHTTP(const base::Context& ctx, const std::string& url, const std::string* soap_action,
                             const std::string& body, const Timings& timings) {
  connector::InitCurl();
  std::unique_ptr<CURL, connector::CurlFree> curl(curl_easy_init());
  if (!curl) return base::NewError("no transfer");
  std::unique_ptr<curl_slist, connector::CurlFree> headers;
  // A null action makes this a GET. With an action, the SOAP headers are set here and
  // CURLOPT_POSTFIELDS below turns the request into a POST.
  if (soap_action != nullptr) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: text/xml; charset=\"utf-8\""));
    // The append returns the head of the same list, so ownership is released first; otherwise
    // reset would free the list it is being given.
    headers.reset(curl_slist_append(headers.release(), ("SOAPAction: \"" + *soap_action + "\"").c_str()));
  }
  connector::httpAnswer answer(ctx, kDescriptionLimit);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string switches off proxies, including any named in the environment, which could not
  // be expected to reach the router's local address.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its time-outs, which would not suit probes that run side
  // by side in one process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, connector::TransferLimitMs(ctx, timings.HTTP));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  quickExit(h);
  if (soap_action != nullptr) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps the pointer and does not copy, so `body` has to stay unchanged until the
    // transfer is over. The same goes for the header list.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  }
  connector::UseCloexecSockets(h);
  answer.Attach(h);
  if (curl_easy_perform(h) != CURLE_OK) return base::NewError("no answer");
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Since redirects are not followed, a 302 ends here as well.
  if (status != 200) return base::NewError("refused");
  return answer.body;
}

// The host part of an http URL, or "".
std::string urlHost(const std::string& url) {
  std::unique_ptr<CURLU, connector::CurlFree> u(curl_url());
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return "";
  }
  // curl_url_get allocates the string, so it is copied and then released with curl_free. A URL
  // that does not parse gives "", which equals no responder's address in upnp's checks.
  std::string out(host);
  curl_free(host);
  return out;
}

// UPnP IGD: an M-SEARCH, the device description from the router that answered, and its
// GetExternalIPAddress; miniupnpc reads the description and the SOAP answer.
bool upnp(const base::Context& ctx, const Targets& t, const Timings& timings, Observations& out,
          std::string& why) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(t.SSDPPort);
  if (::inet_pton(AF_INET, t.SSDPAddress.c_str(), &to.sin_addr) != 1) {
    why = "no SSDP address";
    return false;
  }
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) {
    why = "no UDP socket could be opened";
    return false;
  }
  // HOST names the standard group and port even if Targets sends the search elsewhere. MX: 1 asks
  // devices to answer within a second. Unlike askUDP's questions, the search is sent once.
  const std::string search = "M-SEARCH * HTTP/1.1\r\nHOST: " + std::string(kSSDPGroup) + ":" +
                             std::to_string(kSSDPPort) +
                             "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
                             "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
  if (::sendto(fd.Get(), search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to)) < 0) {
    why = "the UPnP search could not be sent";
    return false;
  }
  const auto end = Clock::now() + timings.Exchange;
  std::string location, responder;
  std::array<char, 2048> buf{};
  // Goes on past unusable answers until one passes the checks below or the time is up; the first
  // good one is taken.
  while (location.empty() && waitReadable(ctx, fd.Get(), end)) {
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n =
        ::recvfrom(fd.Get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    const std::string_view answer(buf.data(), static_cast<size_t>(n));
    if (answer.substr(0, 12) != "HTTP/1.1 200") continue;
    const std::string where = headerValue(answer, "LOCATION");
    // The description must come from the device that answered.
    if (where.substr(0, 7) != "http://" || urlHost(where) != addressText(from)) continue;
    location = where;
    responder = addressText(from);
  }
  if (location.empty()) {
    why = "no UPnP router answered";
    return false;
  }
  Result<std::string> description = upnpHTTP(ctx, location, nullptr, "", timings);
  if (!description.ok()) {
    why = "the UPnP router's description could not be read";
    return false;
  }
  // make_unique zeroes the struct, so a field the parser does not find reads as an empty string,
  // which the checks further down depend on.
  auto data = std::make_unique<IGDdatas>();
  ::parserootdesc(description->data(), static_cast<int>(description->size()), data.get());
  UPNPUrls urls{};
  ::GetUPNPUrls(&urls, data.get(), location.c_str(), 0);
  // GetUPNPUrls allocates its strings; the control URL is copied out before FreeUPNPUrls releases
  // them.
  const std::string control = urls.controlURL != nullptr ? urls.controlURL : "";
  ::FreeUPNPUrls(&urls);
  const std::string service = data->first.servicetype;
  // The control URL comes out of the description and may point anywhere, so it is held to the
  // responder's address just as the LOCATION was.
  if (service.empty() || data->first.controlurl[0] == '\0' || urlHost(control) != responder) {
    why = "the UPnP router's description names no usable connection service";
    return false;
  }
  // The SOAPAction header wants the service type, a # and the action, for example
  // urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress.
  const std::string action = service + "#GetExternalIPAddress";
  const std::string envelope =
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddress "
      "xmlns:u=\"" +
      service + "\"></u:GetExternalIPAddress></s:Body></s:Envelope>\r\n";
  Result<std::string> reply = upnpHTTP(ctx, control, &action, envelope, timings);
  if (!reply.ok()) {
    why = "the UPnP router did not tell its external address";
    return false;
  }
  NameValueParserData parsed{};
  ::ParseNameValue(reply->data(), static_cast<int>(reply->size()), &parsed);
  // The result points into the parsed list, so it is copied before the list is cleared. It is null
  // when the reply lacks the element.
  const char* value = ::GetValueFromNameValueList(&parsed, "NewExternalIPAddress");
  std::string address = value != nullptr ? value : "";
  ::ClearNameValueList(&parsed);
  in_addr check{};
  if (::inet_pton(AF_INET, address.c_str(), &check) != 1 || check.s_addr == 0) {
    why = "the UPnP router's answer held no external address";
    return false;
  }
  // Written only after all the checks, so a failed attempt leaves `out` untouched.
  out.RouterAddress = address;
  out.RouterVia = "UPnP";
  return true;
}

// UPnP is asked only when NAT-PMP has failed, so the two time limits can add up. The detail is set
// only if both fail and joins the two reasons: "unknown: the router does not speak NAT-PMP, and no
// UPnP router answered".
void probeRouter(const base::Context& ctx, const Targets& t, const Timings& timings, Observations& out) {
  std::string pmp_why, upnp_why;
  if (natPMP(ctx, t, timings, out, pmp_why)) return;
  if (upnp(ctx, t, timings, out, upnp_why)) return;
  out.RouterDetail = "the router's external address is unknown: " + pmp_why + ", and " + upnp_why;
}

// One ICMPv6 echo to `gateway`: through a datagram ("ping") socket where the kernel gives one
// to this account, else a raw socket where the daemon may open one.
Seen echoGateway(const base::Context& ctx, const DefaultRoute& route, milliseconds limit,
                 std::string& detail) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, route.Gateway.c_str(), &to.sin6_addr) != 1) {
    detail = "the default route's gateway is unreadable";
    return Seen::kUnknown;
  }
  // A link-local address exists once per interface, so the kernel needs the interface's index to
  // know where to send.
  if (IN6_IS_ADDR_LINKLOCAL(&to.sin6_addr)) to.sin6_scope_id = ::if_nametoindex(route.Interface.c_str());
  bool raw = false;
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMPV6));
  if (!fd.Valid()) {
    fd = UniqueFd(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMPV6));
    // Stays false if the fallback failed as well; it selects the filter and the identifier check
    // further down.
    raw = fd.Valid();
  }
  if (!fd.Valid()) {
    detail =
        "the gateway's answer could not be tested: this kernel gives the daemon no ICMPv6 echo socket (it "
        "needs "
        "Linux 3.11 or later with its group in net.ipv4.ping_group_range, or the right to open raw sockets)";
    return Seen::kUnknown;
  }
  if (raw) {
    // A raw socket would otherwise receive the host's other ICMPv6 traffic too. The filter's
    // result can be ignored because the loop tests the type of each packet again.
    icmp6_filter filter{};
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    (void)::setsockopt(fd.Get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter));
  }
  std::array<uint8_t, 2> ident{};
  randomFill(ident);
  icmp6_hdr echo{};
  echo.icmp6_type = ICMP6_ECHO_REQUEST;
  // The reply carries these two bytes back unchanged and they are compared as they are, so their
  // byte order does not matter. The checksum stays 0 because the kernel fills it in for ICMPv6.
  echo.icmp6_id = static_cast<uint16_t>(ident[0] << 8 | ident[1]);
  echo.icmp6_seq = htons(1);
  if (::sendto(fd.Get(), &echo, sizeof(echo), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
    detail = "no echo could be sent to the IPv6 gateway " + route.Gateway;
    return Seen::kNo;
  }
  const auto end = Clock::now() + limit;
  std::array<uint8_t, 1500> buf{};
  while (waitReadable(ctx, fd.Get(), end)) {
    sockaddr_in6 from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n =
        ::recvfrom(fd.Get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Covers a failed read (-1) as well as a packet too short for the header copied next.
    if (n < static_cast<ssize_t>(sizeof(icmp6_hdr))) continue;
    icmp6_hdr reply{};
    // Copied out because the byte buffer need not be aligned for the struct.
    std::memcpy(&reply, buf.data(), sizeof(reply));
    if (reply.icmp6_type != ICMP6_ECHO_REPLY ||
        std::memcmp(&from.sin6_addr, &to.sin6_addr, sizeof(in6_addr)) != 0) {
      continue;
    }
    // A ping socket's kernel sets and checks the identifier itself.
    if (raw && reply.icmp6_id != echo.icmp6_id) continue;
    detail = "the IPv6 gateway " + route.Gateway + " answers";
    return Seen::kYes;
  }
  // As in askUDP, a wait cut short by the context is no proof of a silent gateway.
  if (ctx.Done() && Clock::now() < end) {
    detail = "the test ended before the IPv6 gateway answered";
    return Seen::kUnknown;
  }
  detail = "the IPv6 gateway " + route.Gateway + " did not answer an echo within " +
           std::to_string(limit.count()) + " ms";
  return Seen::kNo;
}

void probeIPv6(const base::Context& ctx, const Targets& t, const Timings& timings, Observations& out) {
  ipv6::NativeSource addresses;
  Result<std::vector<ipv6::Address>> global = addresses.Addresses(ctx);
  if (!global.ok()) {
    out.IPv6Address = Seen::kUnknown;
    out.IPv6Detail = "the NAS's IPv6 addresses could not be read";
    return;
  }
  // Having no address is recorded but does not end the probe; the route is still examined.
  out.IPv6Address = global->empty() ? Seen::kNo : Seen::kYes;
  Result<std::string> table = readTable(t.IPv6Routes);
  // A read error is carried over into `route`, so one check covers both failures. table.ok() then
  // separates "there is no default route" (kNo) from "the table could not be read" (kUnknown).
  Result<DefaultRoute> route = table.ok() ? ParseDefaultRoute(*table) : Result<DefaultRoute>(table.error());
  if (!route.ok()) {
    out.IPv6Route = table.ok() ? Seen::kNo : Seen::kUnknown;
    out.IPv6Detail =
        table.ok() ? "the NAS has no default IPv6 route" : "the IPv6 route table could not be read";
    return;
  }
  // ParseDefaultRoute leaves Gateway empty for a route without the gateway flag, and then there is
  // no address to send an echo to.
  if (route->Gateway.empty()) {
    out.IPv6Route = Seen::kUnknown;
    out.IPv6Detail = "the default IPv6 route over " + route->Interface + " names no gateway to ask";
    return;
  }
  out.IPv6Route = echoGateway(ctx, *route, timings.Echo, out.IPv6Detail);
}

// What one release host's HTTPS answer says.
struct hostAnswer {
  CURLcode code = CURLE_OK;
  // Tells a transfer that timed out during the name lookup from one that timed out after it.
  bool resolved = false;
  bool cut_by_context = false;  // the transfer's limit was the context's end, not its own
  long verify = 0;
  std::string date;
};

// libcurl calls this for each header line, and the data has no terminating zero. It must return
// the full count, since any other value makes libcurl abort the transfer. The name is compared
// without regard to case, and a later Date replaces an earlier one.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.size() > 5 && equalFold(line.substr(0, 5), "date:")) {
    static_cast<hostAnswer*>(user)->date = std::string(base::TrimSpace(line.substr(5)));
  }
  return n;
}

hostAnswer askHost(const base::Context& ctx, const std::string& url, const Targets& t,
                   const Timings& timings) {
  hostAnswer out;
  connector::InitCurl();
  std::unique_ptr<CURL, connector::CurlFree> curl(curl_easy_init());
  if (!curl) {
    out.code = CURLE_FAILED_INIT;
    return out;
  }
  std::unique_ptr<curl_slist, connector::CurlFree> connect_to;
  for (const std::string& entry : t.ConnectTo)
    connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));
  connector::httpAnswer body(ctx, 1);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Sends a HEAD request: a finished TLS exchange and the Date header are all that is needed.
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const long limit = connector::TransferLimitMs(ctx, timings.HTTP);
  // If HTTP allows 10000 ms and TransferLimitMs gives 4000, the context is the nearer end, and a
  // time-out then says nothing about the host.
  out.cut_by_context = limit < timings.HTTP.count();
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  quickExit(h);
  // Set only when a bundle is given; otherwise libcurl's own default stays in force.
  if (!t.CABundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, t.CABundle.c_str());
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out);
  connector::UseCloexecSockets(h);
  body.Attach(h);
  out.code = curl_easy_perform(h);
  char* ip = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_off_t lookup = 0;
  curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
  // The address is known once a connection was made; the lookup time also covers a name that
  // resolved but whose host was not reached.
  out.resolved = (ip != nullptr && *ip != '\0') || lookup > 0;
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &out.verify);
  return out;
}

void probeReleaseHosts(const base::Context& ctx, const Targets& t, const Timings& timings,
                       const base::Clock& clock, Observations& out) {
  constexpr long kNotYetValid = 9, kExpired = 10;  // OpenSSL's verification results
  // The hosts are tried in order until one settles the matter. `any_resolved` needs positive
  // evidence and serves a run that was cut short; `all_unresolved` falls as soon as a host fails
  // for a reason other than its name.
  bool any_resolved = false, all_unresolved = true, ended = false;
  for (const std::string& url : t.ReleaseURLs) {
    if (ctx.Done()) {
      ended = true;
      break;
    }
    const std::string host = urlHost(url);
    const hostAnswer a = askHost(ctx, url, t, timings);
    // Checked before the result is interpreted, so a transfer cut off by the context is not blamed
    // on DNS or the host.
    if (ctx.Done() || (a.code == CURLE_OPERATION_TIMEDOUT && a.cut_by_context)) {
      ended = true;
      break;
    }
    if (a.code == CURLE_COULDNT_RESOLVE_HOST) continue;
    // A name server that does not answer in time answers no other name either.
    if (a.code == CURLE_OPERATION_TIMEDOUT && !a.resolved) break;
    all_unresolved = false;
    any_resolved = any_resolved || a.resolved || a.code == CURLE_OK;
    // A certificate refused only for its dates points at the NAS's clock: the name resolved and
    // the host answered TLS, so DNS and HTTPS count as working. This must come before the general
    // error branch, which would report the host as untrusted.
    if (a.code == CURLE_PEER_FAILED_VERIFICATION && (a.verify == kNotYetValid || a.verify == kExpired)) {
      out.DNS = Seen::kYes;
      out.HTTPS = Seen::kYes;
      out.HTTPSDetail = host + " answers HTTPS";
      out.Clock = Seen::kNo;
      out.ClockDetail = std::string("by the NAS's clock the certificate of ") + host +
                        (a.verify == kNotYetValid ? " is not valid yet" : " has expired");
      return;
    }
    if (a.code != CURLE_OK) {
      out.HTTPSDetail = a.code == CURLE_PEER_FAILED_VERIFICATION ? host + "'s certificate is not trusted"
                                                                 : host + " did not answer on TCP 443";
      // Another host may still answer. The detail keeps the latest failure and is replaced if a
      // later host succeeds.
      continue;
    }
    out.DNS = Seen::kYes;
    out.HTTPS = Seen::kYes;
    out.HTTPSDetail = host + " answers HTTPS";
    Result<base::Time> date = ParseHTTPDate(a.date);
    if (!date.ok()) {
      // DNS and HTTPS stay proven; only the clock is left undecided.
      out.ClockDetail = host + " sent no readable Date header";
      return;
    }
    // Local time minus the server's: at 12:00:00 here against a Date of 12:05:00, `off` is -300,
    // the magnitude 300, and the text says "300 s behind". A difference equal to ClockSkew still
    // agrees.
    const auto off = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().Sub(*date));
    const auto magnitude = off.count() < 0 ? -off : off;
    out.Clock = magnitude <= timings.ClockSkew ? Seen::kYes : Seen::kNo;
    out.ClockDetail = out.Clock == Seen::kYes
                          ? "the NAS's clock agrees with " + host
                          : "the NAS's clock is " + std::to_string(magnitude.count()) + " s " +
                                (off.count() < 0 ? "behind " : "ahead of ") + host + "'s";
    return;
  }
  if (ended) {
    if (out.HTTPSDetail.empty()) out.HTTPSDetail = "the test ended before a release host answered";
    out.ClockDetail = "the test ended before a release host answered";
    // A run cut short claims only what it has seen; HTTPS and Clock keep their initial values.
    if (any_resolved) out.DNS = Seen::kYes;
    return;
  }
  // HTTPS is left undecided, since no host could be tried. An empty URL list ends here as well.
  if (all_unresolved) {
    out.DNS = Seen::kNo;
    out.HTTPSDetail = "no release host's name resolves";
    out.ClockDetail = "no release host could be asked the time";
    return;
  }
  // At least one name counted as resolved but no host completed HTTPS; HTTPSDetail still holds the
  // last failure from the loop.
  out.DNS = Seen::kYes;
  out.HTTPS = Seen::kNo;
  out.ClockDetail = "no release host could be asked the time";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly two digits for each byte: "fe" gives 15 << 4 | 14, or 0xfe. On a bad digit it
// returns false with the earlier bytes already written, so `out` is of use only after true.
bool hexBytes(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

// Reads the kernel's IPv6 route table in the format of /proc/net/ipv6_route: ten columns, of which
// 0 and 1 are the destination and its prefix length, 4 the next hop, 8 the flags and 9 the
// interface. The first usable default route is returned, without comparing metrics.
Result<DefaultRoute> ParseDefaultRoute(std::string_view table) {
  constexpr unsigned long kUp = 0x0001, kGateway = 0x0002, kReject = 0x0200;
  for (std::string_view line : split(table, '\n')) {
    std::vector<std::string_view> f;
    // Columns may be padded with several spaces, which split turns into empty pieces; dropping
    // them keeps the column numbers right.
    for (std::string_view field : split(line, ' ')) {
      if (!field.empty()) f.push_back(field);
    }
    // Also passes over the empty piece after the table's final newline.
    if (f.size() != 10) continue;
    std::array<uint8_t, 16> dest{}, hop{};
    if (!hexBytes(f[0], dest) || f[1] != "00" || !hexBytes(f[4], hop)) continue;
    // A default route has prefix length 0 and an all-zero destination.
    if (std::any_of(dest.begin(), dest.end(), [](uint8_t b) { return b != 0; })) continue;
    // The flags are hexadecimal: 00000003 is up and through a gateway, while 00000200 is a reject
    // entry, which carries no traffic and is skipped.
    const unsigned long flags = std::strtoul(std::string(f[8]).c_str(), nullptr, 16);
    if ((flags & kUp) == 0 || (flags & kReject) != 0 || f[9] == "lo") continue;
    DefaultRoute r;
    r.Interface = std::string(f[9]);
    // Without the flag the next hop means nothing, so Gateway stays empty and probeIPv6 reports
    // that.
    if ((flags & kGateway) != 0) {
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, hop.data(), text, sizeof(text));
      r.Gateway = text;
    }
    return r;
  }
  return base::NewError("no default IPv6 route");
}

Result<base::Time> ParseHTTPDate(std::string_view text) {
  std::tm tm{};
  // strptime needs a terminating zero, which a string_view does not promise.
  const std::string s(text);
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after GMT is refused, and so is an empty string, which is what a missing Date
  // header leaves.
  if (end == nullptr || *end != '\0') return base::NewError("invalid HTTP date");
  // timegm reads the fields as UTC; mktime would shift them by the device's time zone.
  return base::Time::FromUnix(static_cast<int64_t>(::timegm(&tm)));
}

Observations Observe(const base::Context& ctx, const Targets& targets, const Timings& timings,
                     const base::Clock& clock) {
  // Each probe fills its own copy; the copies meet once every probe has returned.
  Observations router, stun, quic, v6, hosts;
  {
    // The lambdas hold references to the results and parameters, so all of them must finish before
    // anything is read below.
    base::TaskGroup probes;
    probes.Go([&] { probeRouter(ctx, targets, timings, router); });
    probes.Go([&] { probeSTUN(ctx, targets, timings, stun); });
    probes.Go([&] { probeQUIC(ctx, targets, timings, quic); });
    probes.Go([&] { probeIPv6(ctx, targets, timings, v6); });
    probes.Go([&] { probeReleaseHosts(ctx, targets, timings, clock, hosts); });
    probes.Wait();
  }
  // Starts from the release hosts' copy, which brings DNS, HTTPS and Clock with their details. The
  // rest is copied field by field, so a field newly set by another probe is lost unless it is
  // added here.
  Observations out = hosts;
  out.RouterAddress = router.RouterAddress;
  out.RouterVia = router.RouterVia;
  out.RouterDetail = router.RouterDetail;
  out.PublicAddress = stun.PublicAddress;
  out.UDP = stun.UDP;
  out.UDPDetail = stun.UDPDetail;
  out.QUIC = quic.QUIC;
  out.QUICDetail = quic.QUICDetail;
  out.IPv6Address = v6.IPv6Address;
  out.IPv6Route = v6.IPv6Route;
  out.IPv6Detail = v6.IPv6Detail;
  return out;
}

}  // namespace nettest
