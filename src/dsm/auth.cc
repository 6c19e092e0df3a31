/*
 * Turns a request's DSM session into an account name with an administrator flag, and answers
 * whether an account may use an app. Authenticate hands the cookie and token to the session CGI,
 * trims and checks the name it prints, then asks about administrator rights under the same
 * context. IsAdministrator and AppPrivilege check their inputs before they start a bridge and read
 * its reply through bridgeAnswer. A refused session is ErrNoSession, while a failure to get an
 * answer keeps its cause, so callers can tell the two apart.
 */
#include "dsm/auth.h"

#include <arpa/inet.h>

#include <re2/re2.h>

#include "base/strings.h"
#include "dsm/bridge.h"
#include "dsm/bridge_images.h"
#include "dsm/bridge_platform.h"
#include "dsm/command.h"
#include "dsm/errors.h"

namespace dsm {

using base::Error;
using base::Result;

namespace {

// Room for the longest name, 1024 bytes, plus a carriage return and a line feed.
constexpr size_t kCGIOutput = 1026;
constexpr size_t kPrincipalLimit = 1024;
constexpr std::chrono::seconds kBridgeLimit{3};

// The next code point of UTF-8 `s` at `i` (advanced), or -1 for an invalid sequence.
long nextCodePoint(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. 0xc0 and 0xc1 could only start overlong forms, and bytes from
  // 0xf5 up would pass 0x10ffff, so both get 0, as do stray continuation bytes.
  size_t len = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
  if (len == 0 || i + len > s.size()) return -1;
  long cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return -1;
    // Each continuation byte adds six bits: c3 a9 gives 0x03, then 0x03 << 6 | 0x29 = 0xe9.
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Refuses what the lead byte alone cannot rule out: overlong forms, surrogates (ed a0 80 decodes
  // to 0xd800) and values beyond Unicode.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
    return -1;
  }
  i += len;
  return cp;
}

bool isSpace(long cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// The host of "host:port", "[host]:port" or a bare host.
std::string hostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find("]:");
    // "[2001:db8::1]:443" has "]:" at index 12, so the 11 characters after the bracket are
    // returned.
    if (close != std::string::npos) return address.substr(1, close - 1);
    return address;
  }
  // Exactly one colon means host and port; more than one is a bare IPv6 address, which has to stay
  // whole.
  if (std::count(address.begin(), address.end(), ':') == 1) return address.substr(0, address.find(':'));
  return address;
}

// The bridge's one-line answer: "1\n" or "0\n".
Result<bool> bridgeAnswer(const Result<std::string>& out, const Error& unverified) {
  // The cause is wrapped around `unverified`, so base::Is still matches it; an unexpected reply
  // returns `unverified` itself.
  if (!out.ok()) return base::Errorf("{}: {}", unverified, out.error());
  if (*out == "1\n") return true;
  if (*out == "0\n") return false;
  return unverified;
}

// Runs a bridge of `images` as this system wants it; a system whose bridge cannot be told
// fails with the reason.
Result<std::string> systemBridge(const base::Context& ctx, const BridgeImageMap& images,
                                 const std::vector<std::string>& args) {
  const Result<BridgePlatform>& platform = SystemBridgePlatform();
  if (!platform.ok()) return base::Errorf("no bridge for this system: {}", platform.error());
  return runBridge(ctx, images, *platform, args);
}

// Parses the text and prints it back, accepting only an identical result, so each address has one
// spelling: "2001:DB8::1" parses but prints in lower case and is refused. An embedded NUL fails
// too, since the comparison covers the whole string.
bool canonicalAddress(const std::string& text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char back[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return ::inet_ntop(AF_INET, &v4, back, sizeof(back)) != nullptr && text == back;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return ::inet_ntop(AF_INET6, &v6, back, sizeof(back)) != nullptr && text == back;
  }
  return false;
}

}  // namespace

// One pass over the code points checks each of them, with the first and last also tested for white
// space. A blank inside the name is allowed; a line feed is not, which is why Authenticate strips
// the line ending first.
bool validPrincipal(std::string_view text) {
  if (text.empty() || text.size() > kPrincipalLimit) return false;
  size_t i = 0;
  bool first = true;
  long last = -1;
  while (i < text.size()) {
    const long cp = nextCodePoint(text, i);
    if (cp < 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == '<' || cp == '>' || cp == '/') return false;
    if (first && isSpace(cp)) return false;
    first = false;
    last = cp;
  }
  return !isSpace(last);
}

std::vector<std::string> sessionEnv(const api::Request& request, const std::string& cookie) {
  const std::string token(request.header["X-SYNO-TOKEN"]);
  // The token goes in raw as a header value but escaped in the query, where a raw "&" would start
  // another parameter.
  return {"REQUEST_METHOD=GET", "HTTP_COOKIE=" + cookie, "HTTP_X_SYNO_TOKEN=" + token,
          "QUERY_STRING=SynoToken=" + base::QueryEscape(token), "REMOTE_ADDR=" + hostOf(request.remoteAddr)};
}

Result<std::string> runCGI(const base::Context& ctx, const std::string& path, const std::vector<std::string>& env) {
  Command cmd;
  cmd.path = path;
  cmd.env = env;
  return commandOutput(ctx, cmd, kCGIOutput);
}

Result<api::Identity> Authenticator::Authenticate(const api::Request& request) {
  const std::string cookie(request.header["Cookie"]);
  if (cookie.empty()) return ErrNoSession;
  // One time limit covers both the CGI and the administrator check that follows.
  auto [ctx, cancel] = base::WithTimeout(request.ctx, Timeout);
  Result<std::string> out = run ? run(ctx, Program, sessionEnv(request, cookie)) : runCGI(ctx, Program, sessionEnv(request, cookie));
  if (!out.ok()) {
    // Only a program that answered "no" by its exit means no session; one that was cut off at
    // the time limit never answered, and the request may be tried again.
    if (base::Is(out.error(), ErrExited)) return ErrNoSession;
    return base::Errorf("run {}: {}", Program, out.error());
  }
  std::string user = *out;
  // Removes at most one line ending: "alice\r\n" becomes "alice", while "alice\n\n" keeps a line
  // feed and is refused below.
  if (!user.empty() && user.back() == '\n') user.pop_back();
  if (!user.empty() && user.back() == '\r') user.pop_back();
  if (!validPrincipal(user)) return ErrNoSession;
  Result<bool> admin = isAdministrator ? isAdministrator(ctx, user) : IsAdministrator(ctx, user);
  // An administrator check that fails ends the authentication; it is not reported as an ordinary
  // account.
  if (!admin.ok()) return admin.error();
  return api::Identity{user, *admin};
}

Result<bool> IsAdministrator(const base::Context& ctx, const std::string& user) {
  if (!validPrincipal(user)) return base::NewError("invalid DSM principal");
  auto [bounded, cancel] = base::WithTimeout(ctx, kBridgeLimit);
  return bridgeAnswer(systemBridge(bounded, adminBridgeImages(), {user}), ErrAdministratorUnverified);
}

Result<bool> AppPrivilege(const base::Context& ctx, const std::string& user, const std::string& app,
                          const std::string& address) {
  // One segment plus one to seven more gives two to eight; each starts with a letter.
  static const re2::RE2 kAppID(R"(^[A-Za-z][A-Za-z0-9]*(\.[A-Za-z][A-Za-z0-9]*){1,7}$)");
  // Refused input returns the bare error and starts nothing, so it differs from a wrapped bridge
  // failure.
  if (!validPrincipal(user) || app.size() > 128 || !re2::RE2::FullMatch(app, kAppID) || !canonicalAddress(address)) {
    return ErrAppPrivilegeUnverified;
  }
  auto [bounded, cancel] = base::WithTimeout(ctx, kBridgeLimit);
  return bridgeAnswer(systemBridge(bounded, privilegeBridgeImages(), {user, app, address}),
                      ErrAppPrivilegeUnverified);
}

}  // namespace dsm
