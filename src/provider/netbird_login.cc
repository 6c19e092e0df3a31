/*
 * Turns the text a NetBird client prints during login into a URL and user code that may be shown,
 * or into a coded error. Bytes enter through Write, which cuts them into lines; line() waits for
 * the marker, hands the next non-empty line to netbirdLoginURL and passes an accepted result to
 * the challenge callback. Beside that, netbirdDiagnostic classes lines by known phrases without
 * failing the parse. The parser's state sits under one mutex, and both callbacks run while it is
 * held, so they must not call back into the parser.
 */
#include "provider/netbird_login.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <re2/re2.h>

#include "base/strings.h"
#include "provider/support.h"

namespace provider {

namespace {

constexpr size_t kURLLimit = 8192;
// Bounds all the bytes a parser ever receives, not just the unfinished line it holds.
constexpr size_t kOutputLimit = 65536;
constexpr size_t kHostLimit = 253;
constexpr const char* kMarker = "Use this URL to log in:";

bool printable(std::string_view text) {
  for (const char c : text) {
    // The range '!' to '~' leaves out spaces, control characters and non-ASCII bytes. The
    // backslash goes too, since URL parsers differ on whether it acts as a slash.
    if (c < '!' || c > '~' || c == '\\') return false;
  }
  return true;
}

// The parts of a URL as written.
struct urlParts {
  bool ok = false;
  std::string scheme, host, port, path, query;
  bool user = false, fragment = false;
};

urlParts parse(const std::string& url) {
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  urlParts out;
  std::unique_ptr<CURLU, Free> u(curl_url());
  // The flag lets libcurl accept schemes it does not support, so the callers' own comparison with
  // "https" decides. A failed parse returns with ok still false.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return out;
  const auto get = [&u](CURLUPart part, std::string& into, unsigned flags = 0) {
    char* value = nullptr;
    const bool present = curl_url_get(u.get(), part, &value, flags) == CURLUE_OK;
    if (present && value != nullptr) into = value;
    curl_free(value);
    return present;
  };
  std::string ignored;
  out.ok = true;
  get(CURLUPART_HOST, out.host);
  get(CURLUPART_PORT, out.port);
  out.user = get(CURLUPART_USER, ignored);
  out.fragment = get(CURLUPART_FRAGMENT, ignored);
  // Scheme, path and query as written, not as libcurl normalises them.
  const size_t sep = url.find("://");
  out.scheme = sep == std::string::npos ? "" : url.substr(0, sep);
  const size_t path_at = sep == std::string::npos ? std::string::npos : url.find_first_of("/?#", sep + 3);
  if (path_at != std::string::npos) {
    const size_t query_at = url.find('?', path_at);
    out.path = url.substr(path_at, (query_at == std::string::npos ? url.size() : query_at) - path_at);
    if (query_at != std::string::npos) out.query = url.substr(query_at + 1);
  }
  return out;
}

bool validCode(const std::string& code) { return re2::RE2::FullMatch(code, patterns().netbirdUserCode); }

// Keeps empty pieces: n separators give n + 1 parts, and an empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t next; (next = text.find(sep, at)) != std::string::npos; at = next + 1) out.push_back(text.substr(at, next - at));
  out.push_back(text.substr(at));
  return out;
}

// The user code of NetBird's own device-login query: exactly "user_code=CODE", or that and a
// login hint (an e-mail address, normally percent-encoded) in either order, each once. Empty
// when the query is anything else.
std::string deviceLoginCode(const std::string& query) {
  const std::vector<std::string> parts = split(query, '&');
  if (parts.empty() || parts.size() > 2) return "";
  std::string code;
  int hints = 0;
  for (const std::string& part : parts) {
    // A second user_code finds `code` already set, falls through to the hint check and is refused
    // there as it is no login hint.
    if (part.rfind("user_code=", 0) == 0 && code.empty()) {
      code = part.substr(std::string("user_code=").size());
      if (!validCode(code)) return "";
      continue;
    }
    static const re2::RE2 kEmail(R"(^[^@\s]+@[^@\s]+$)");
    std::optional<std::string> hint;
    if (part.rfind("login_hint=", 0) == 0) hint = base::QueryUnescape(part.substr(std::string("login_hint=").size()));
    if (!hint || !re2::RE2::FullMatch(*hint, kEmail) || ++hints > 1) return "";
  }
  return code;
}

}  // namespace

const NetBirdCloud& netbirdCloud() {
  static const NetBirdCloud cloud;
  return cloud;
}

base::Error netbirdError(const std::string& code) { return base::Coded(code, "NetBird: " + code); }

bool netbirdOrigin(const std::string& origin) {
  if (origin.empty() || origin.size() > kURLLimit || !printable(origin)) return false;
  const urlParts p = parse(origin);
  // The raw searches catch a bare "?" or "#" at the end, where path and query are both empty and
  // the parsed parts alone would look like a plain origin.
  if (!p.ok || p.scheme != "https" || p.user || p.fragment || origin.find('#') != std::string::npos ||
      origin.find('?') != std::string::npos || !p.path.empty()) {
    return false;
  }
  const std::string authority = origin.substr(std::string("https://").size());
  const std::optional<base::HostPort> split = base::SplitHostPort(authority, true);
  return split && split->host.size() <= kHostLimit && re2::RE2::FullMatch(split->host, patterns().hostName);
}

base::Result<NetBirdChallenge> netbirdLoginURL(const std::string& url, const std::string& code,
                                               const std::vector<std::string>& origins, const NetBirdCloud& cloud) {
  const base::Error rejected = netbirdError("login_url_rejected");
  if (url.empty() || url.size() > kURLLimit || !printable(url) || url.find('#') != std::string::npos) return rejected;
  const urlParts p = parse(url);
  if (!p.ok || p.scheme != "https" || p.user || p.fragment || !re2::RE2::FullMatch(p.host, patterns().hostName)) {
    return rejected;
  }
  // NetBird's own device login.
  const std::string activate = "https://" + cloud.LoginHost + "/activate";
  // The code in the query wins over the `code` argument. When the query does not hold exactly what
  // is expected, control falls through to the host check below, which refuses the login host.
  if (url.rfind(activate + "?", 0) == 0) {
    const std::string in_url = deviceLoginCode(url.substr(activate.size() + 1));
    if (!in_url.empty()) return NetBirdChallenge{url, in_url};
  }
  if (url == activate) {
    if (!validCode(code)) return rejected;
    return NetBirdChallenge{url, code};
  }
  // The domain is searched anywhere in the host, so "evil.netbird.io.example.com" is refused even
  // if it is listed among the allowed origins.
  if (p.host == cloud.LoginHost || p.host == cloud.APIHost || p.host == cloud.AppHost ||
      p.host.find(cloud.Domain) != std::string::npos) {
    return rejected;
  }
  // A self-hosted login page, on an origin the administrator allowed.
  const size_t authority_at = p.scheme.size() + 3;
  const size_t authority_end = std::min(url.find_first_of("/?", authority_at), url.size());
  const std::string origin = p.scheme + "://" + url.substr(authority_at, authority_end - authority_at);
  bool allowed = false;
  // Entries are checked again here, so a malformed one, such as an origin with a trailing slash,
  // can never match.
  for (const std::string& o : origins) allowed = allowed || (netbirdOrigin(o) && o == origin);
  if (!allowed) return netbirdError("login_origin_required");
  // Refusing every '%' means the dot-segment check below sees the path as it is, with no encoded
  // dots or slashes to consider.
  if (url.find('%') != std::string::npos || p.path.empty() || p.path[0] != '/') return rejected;
  for (const std::string& segment : split(p.path, '/')) {
    if (segment == "." || segment == "..") return rejected;
  }
  // The code is passed on unchecked here and may be empty; a self-hosted page need not come with
  // one.
  return NetBirdChallenge{url, code};
}

netbirdLoginParser::netbirdLoginParser(std::vector<std::string> origins,
                                       std::function<void(const NetBirdChallenge&)> on_challenge,
                                       std::function<void()> on_error, const NetBirdCloud& cloud)
    : origins_(std::move(origins)), on_challenge_(std::move(on_challenge)), on_error_(std::move(on_error)), cloud_(cloud) {}

base::Error netbirdLoginParser::Write(std::string_view bytes) {
  base::MutexLock lock(mu_);
  if (err_) return err_;
  count_ += bytes.size();
  // The total is tested before anything is appended, so a write that crosses the limit is dropped
  // whole and none of its lines are read.
  if (count_ > kOutputLimit) {
    err_ = netbirdError("login_output_invalid");
  } else {
    buffer_.append(bytes);
    // Text after the last newline stays in buffer_ for the next write: "a\nb" handles "a" and
    // keeps "b". An error stops the loop with the remaining lines unread.
    for (size_t nl; !err_ && (nl = buffer_.find('\n')) != std::string::npos;) {
      std::string text = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      err_ = line(base::TrimSpace(text));
    }
  }
  // Runs once per parser, because later writes return the stored error at the top.
  if (err_ && on_error_) on_error_();
  return err_;
}

std::string netbirdDiagnostic(std::string_view line) {
  // The first entry found names the code, so the specific texts come before the general ones.
  static const struct {
    const char* word;
    const char* code;
  } kClasses[] = {
      {"unknown flag", "client_unsupported"},
      {"unknown shorthand flag", "client_unsupported"},
      {"flag provided but not defined", "client_unsupported"},
      {"no sso provider returned from management", "sso_not_supported"},
      {"does not support sso providers", "sso_not_supported"},
      {"unimplemented", "sso_not_supported"},
      {"sso is not supported", "sso_not_supported"},
      {"sso login is not supported", "sso_not_supported"},
      {"unavailable", "control_unreachable"},
      {"deadlineexceeded", "control_unreachable"},
      {"context deadline exceeded", "control_unreachable"},
      {"no such host", "control_unreachable"},
      {"connection refused", "control_unreachable"},
      {"certificate", "control_unreachable"},
      {"i/o timeout", "control_unreachable"},
      {"connection reset", "control_unreachable"},
      {"failed to request access token", "control_unreachable"},
      {"permissiondenied", "login_denied"},
      {"unauthenticated", "login_denied"},
  };
  // The table is in lower case, so the line must be lowered first: "DeadlineExceeded" is found as
  // "deadlineexceeded".
  const std::string lower = base::ToLower(line);
  for (const auto& c : kClasses) {
    if (lower.find(c.word) != std::string::npos) return c.code;
  }
  return "";
}

base::Error netbirdLoginParser::line(std::string text) {
  // An unsupported flag stays the diagnosis: the usage text printed after it names other things.
  if (std::string code = netbirdDiagnostic(text); !code.empty() && diagnostic_ != "client_unsupported") {
    diagnostic_ = code;
  }
  const base::Error invalid = netbirdError("login_output_invalid");
  if (text.find(kMarker) != std::string::npos) {
    // The marker must fill the trimmed line and come once, before any accepted challenge.
    if (text != kMarker || marker_ || !accepted_.url.empty()) return invalid;
    marker_ = true;
    return base::OK();
  }
  if (!marker_ || text.empty()) return base::OK();
  if (!accepted_.url.empty()) {
    // After the challenge another https URL is an error, except on a line starting with "Error:",
    // where the client may quote one.
    if (text.find("https://") != std::string::npos && text.rfind("Error:", 0) != 0) return invalid;
    return base::OK();
  }
  std::string url = text, code;
  std::string url_capture, code_capture;
  if (re2::RE2::FullMatch(text, patterns().netbirdLoginPrompt, &url_capture, &code_capture)) {
    url = url_capture;
    code = code_capture;
  }
  base::Result<NetBirdChallenge> accepted = netbirdLoginURL(url, code, origins_, cloud_);
  // The first non-empty line after the marker has to be the challenge; other text there ends the
  // parse with the URL rule's error.
  if (!accepted.ok()) return accepted.error();
  accepted_ = *accepted;
  if (on_challenge_) on_challenge_(accepted_);
  return base::OK();
}

NetBirdChallenge netbirdLoginParser::challenge() const {
  base::MutexLock lock(mu_);
  return accepted_;
}

base::Error netbirdLoginParser::err() const {
  base::MutexLock lock(mu_);
  return err_;
}

std::string netbirdLoginParser::diagnostic() const {
  base::MutexLock lock(mu_);
  return diagnostic_;
}

}  // namespace provider
