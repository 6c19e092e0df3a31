/*
 * Finds a product's newest release, downloads it and proves the bytes genuine. Latest maps the
 * architecture to the publisher's word, fetches the metadata and has a free function
 * (netbirdListing, tailscaleRelease or cloudflaredRelease) turn the text into a Release. Download
 * takes that Release, streams the file to disk and checks it by SHA-256 or, for Tailscale, by a
 * chain of signatures. All network traffic goes through fetch, whose curl callbacks share one
 * Exchange per request. CheckExecutable is a separate step that Download does not run, so the
 * caller applies it to the program file itself.
 */
#include "binaries/official.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/strings.h"
#include "connector/unix_post.h"

namespace binaries {

using base::Error;
using base::Result;

const Error ErrUnsupportedArchitecture = base::NewError("unsupported architecture");
const Error ErrInvalidReleaseMetadata = base::NewError("invalid release metadata");
const Error ErrNetBirdAssetMissing = base::NewError("official NetBird release asset missing");
const Error ErrChecksumMissing = base::NewError("official checksum missing");
const Error ErrAmbiguousChecksum = base::NewError("ambiguous official checksum");
const Error ErrUnexpectedAsset = base::NewError("unexpected release asset");
const Error ErrHostRejected = base::NewError("download host rejected");
const Error ErrDownloadUnavailable = base::NewError("download unavailable");
const Error ErrHTTPFailure = base::NewError("download HTTP failure");
const Error ErrTooLarge = base::NewError("download too large");
const Error ErrInterrupted = base::NewError("download interrupted");
const Error ErrChecksumFailed = base::NewError("checksum verification failed");
const Error ErrSigningKeyFailed = base::NewError("signing key verification failed");
const Error ErrSignatureFailed = base::NewError("binary signature verification failed");
const Error ErrNotExecutable = base::NewError("downloaded file is not a Linux executable");
const Error ErrWrongArchitecture = base::NewError("downloaded executable is for another architecture");

namespace {

// Upper bounds in bytes for the small answers held in memory: 2 MiB of metadata, 256 KiB of
// checksums, 1 MiB of signing keys. A body of exactly the limit passes; one byte more ends in
// ErrTooLarge.
constexpr int64_t kMetadataLimit = 2 << 20;
constexpr int64_t kChecksumFileLimit = 256 << 10;
constexpr int64_t kBundleLimit = 1 << 20;
// A raw Ed25519 signature is exactly 64 bytes. A longer answer fails in the transfer, a shorter
// one later, when it is verified.
constexpr int64_t kSignatureLimit = 64;
// Redirects followed after the first request, so fetch sends at most five requests for one URL.
constexpr int kMaxRedirects = 4;
constexpr size_t kBuffer = 64 << 10;

// Tailscale's two published root keys, byte for byte.
constexpr const char* kTailscaleRoots =
    "-----BEGIN ROOT PUBLIC KEY-----\n"
    "Psrabv2YNiEDhPlnLVSMtB5EKACm7zxvKxfvYD4i7X8=\n"
    "-----END ROOT PUBLIC KEY-----\n"
    "-----BEGIN ROOT PUBLIC KEY-----\n"
    "ZjjKhUHBtLNRSO1dhOTjrXJGJ8lDe1594WM2XDuheVQ=\n"
    "-----END ROOT PUBLIC KEY-----\n";

}  // namespace

Result<std::string> assetArch(const std::string& arch, const std::string& product) {
  if (arch != "amd64" && arch != "arm64" && arch != "arm") return ErrUnsupportedArchitecture;
  if (Error err = validProduct(product)) return err;
  // NetBird's 32-bit ARM archive is named "armv6", so "arm" becomes "armv6" for it and stays "arm"
  // for the other products. The result is for asset names; checkELF takes the source word "arm"
  // and would refuse "armv6".
  if (arch == "arm" && product == kNetBird) return std::string("armv6");
  return arch;
}

namespace {


// The deleters let unique_ptr release the C library objects on each early return.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Gives "" both for a part the URL lacks and for one that cannot be read, so callers treat the two
// alike. The text is copied because curl allocated it and it must go back through curl_free.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// The URL rules: it parses, its scheme is exactly "https", it has no user information and no
// fragment, and its host (with the port, as written) is allowed.
bool allowedURL(const std::string& url, const std::set<std::string>& hosts) {
  if (url.compare(0, 8, "https://") != 0) return false;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  if (urlPart(u.get(), CURLUPART_SCHEME) != "https") return false;
  if (!urlPart(u.get(), CURLUPART_USER).empty() || !urlPart(u.get(), CURLUPART_PASSWORD).empty()) return false;
  if (url.find('#') != std::string::npos) return false;
  std::string host = urlPart(u.get(), CURLUPART_HOST);
  // The host as written: with its port when the URL names one.
  const std::string port = urlPart(u.get(), CURLUPART_PORT);
  if (!port.empty()) host += ":" + port;
  return !host.empty() && hosts.count(host) != 0;
}

// One exchange: the answer's status and the headers the source reads.
struct Exchange {
  // Needed by onHeader to ask for the status in mid-transfer, so it must be set before the
  // transfer starts. The handle stays owned by fetch; ctx, writer and progress are borrowed too
  // and must outlive the transfer.
  CURL* curl = nullptr;
  const base::Context* ctx = nullptr;
  const OfficialSource::Writer* writer = nullptr;
  int64_t limit = 0;
  int64_t received = 0;
  // Filled at the end of each header block, since onBody needs it before the first body byte, and
  // read once more after the transfer.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // A callback can stop curl only with a general failure code, so these flags carry the real
  // reason back to fetch, which looks at them before the code.
  bool too_large = false;
  bool writer_failed = false;
  // No byte for `stall`: the transfer is abandoned as stalled.
  std::chrono::milliseconds stall{0};
  curl_off_t last_bytes = 0;
  // Starts when the request is set up, so time spent connecting without receiving a byte counts as
  // a stall too.
  base::SteadyClock::time_point last_change = base::SteadyClock::now();
  bool stalled = false;
  const std::function<void(int64_t, int64_t)>* progress = nullptr;
  // The declared body length, or 0 while none is known; handed to the progress callback as it is.
  int64_t expected = 0;

  // Searches from the back, so the last of several headers with the same name wins. Stored names
  // are already lower case, so lowering the wanted name is enough to ignore case.
  std::string header(const std::string& name) const {
    const std::string want = base::ToLower(name);
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
      if (it->first == want) return it->second;
    }
    return "";
  }
};

// Called by curl once for each header line. Returning the full size goes on; returning 0 for a
// line that has bytes makes curl abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    x->headers.clear();  // a new answer (after a 100 Continue, say)
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->headers.emplace_back(base::ToLower(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
    return size * count;
  }
  if (base::TrimSpace(line).empty()) {
    // The end of the header block: the status is known, and a declared length too large for
    // the limit ends the transfer before any body byte.
    curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &x->status);
    if (x->status == 200 && x->writer != nullptr) {
      const std::string declared = x->header("content-length");
      // A length that is not purely digits counts as undeclared; onBody still enforces the limit
      // on the bytes that arrive.
      if (!declared.empty() && std::all_of(declared.begin(), declared.end(), ::isdigit)) {
        // At most 18 digits keeps std::stoll in range: the largest value, 999999999999999999, fits
        // in 64 bits. The size test must come first, because the second half converts and also
        // stores the expected length.
        if (declared.size() > 18 || (x->expected = std::stoll(declared)) > x->limit) {
          x->too_large = true;
          return 0;
        }
      }
    }
  }
  return size * count;
}

// Passes the body of a 200 answer on to the writer. Other bodies are reported as consumed, so the
// transfer ends normally and fetch can judge the status and headers.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (x->status != 200 || x->writer == nullptr) return n;  // refusals and redirects are not kept
  // Counted before writing, so the writer never gets a chunk that crosses the limit. With a limit
  // of 64, chunks of 60 and 5 bytes make 65: the first is written, the second stops the transfer.
  x->received += static_cast<int64_t>(n);
  if (x->received > x->limit) {
    x->too_large = true;
    return 0;
  }
  if (!(*x->writer)(std::string_view(data, n))) {
    x->writer_failed = true;
    return 0;
  }
  if (x->progress != nullptr && *x->progress) (*x->progress)(x->received, x->expected);
  return n;
}

// curl calls this regularly, even while no data moves, which is what lets a cancelled context or a
// silent host end the transfer. A nonzero return aborts it. Only a change in the downloaded byte
// count restarts the stall clock, and a stall limit of 0 turns that check off.
int onProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->ctx->Done()) return 1;
  const auto at = base::SteadyClock::now();
  if (now != x->last_bytes) {
    x->last_bytes = now;
    x->last_change = at;
  } else if (x->stall.count() > 0 && at - x->last_change >= x->stall) {
    x->stalled = true;
    return 1;
  }
  return 0;
}

// A positive decimal integer, or nothing.
std::optional<int64_t> positive(const std::string& text) {
  // The 18-digit cap keeps std::stoll from overflowing. Signs, spaces and dates fail the digit
  // test and give nothing.
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  const int64_t v = std::stoll(text);
  if (v <= 0) return std::nullopt;
  return v;
}

// Accepts 64 hex digits in either case, the text form of 32 bytes; callers lower the case
// themselves.
bool hex32(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// GitHub's answers: object keys in lower case at every level, so that names match without
// regard to letter case.
json::Value lowerKeys(const json::Value& in) {
  if (in.is_object()) {
    json::Value out = json::Value::object();
    // Keys that differ only in case fall together here, and the one visited later replaces the
    // earlier.
    for (auto it = in.begin(); it != in.end(); ++it) out[base::ToLower(it.key())] = lowerKeys(it.value());
    return out;
  }
  if (in.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : in) out.push_back(lowerKeys(item));
    return out;
  }
  return in;
}

// The key names in Fields are lower case because decodeGitHub lowers the answer's keys before
// matching them.
struct githubAsset {
  std::string Name;
  std::string BrowserDownloadURL;
  std::string Digest;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("name", self.Name, json::kAlways);
    field("browser_download_url", self.BrowserDownloadURL, json::kAlways);
    field("digest", self.Digest, json::kAlways);
  }
};

struct githubRelease {
  std::string TagName;
  std::string Body;
  bool Draft = false;
  bool Prerelease = false;
  std::vector<githubAsset> Assets;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("tag_name", self.TagName, json::kAlways);
    field("body", self.Body, json::kAlways);
    field("draft", self.Draft, json::kAlways);
    field("prerelease", self.Prerelease, json::kAlways);
    field("assets", self.Assets, json::kAlways);
  }
};

// An answer that is not a JSON object, such as an array, is refused before its fields are read.
Result<githubRelease> decodeGitHub(const std::string& data) {
  Result<json::Value> parsed = json::Parse(data);
  if (!parsed.ok() || !parsed->is_object()) return ErrInvalidReleaseMetadata;
  githubRelease r;
  if (json::FromValue(lowerKeys(*parsed), r, json::Mode::kLenient)) return ErrInvalidReleaseMetadata;
  return r;
}

// Field names keep the feed's own capitals: this answer is decoded directly, without lowerKeys.
struct tailscaleFeed {
  std::string TarballsVersion;
  std::map<std::string, std::string> Tarballs;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("TarballsVersion", self.TarballsVersion, json::kAlways);
    field("Tarballs", self.Tarballs, json::kAlways);
  }
};

struct EvpCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The key must point to 32 readable bytes. Ed25519 does its own hashing, so no digest is named and
// the whole message is verified in one call. OpenSSL may return 0 or a negative value on failure,
// hence the comparison with exactly 1.
bool verifyEd25519(const unsigned char* key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32));
  std::unique_ptr<EVP_MD_CTX, EvpCtxDeleter> md(EVP_MD_CTX_new());
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

Result<std::string> hashFile(const std::string& path, const EVP_MD* md, uint64_t& length) {
  // A symbolic link as the last part of the path is refused, so the digest is that of a file
  // really at this path.
  Result<base::UniqueFd> fd = base::Open(path, O_RDONLY | O_NOFOLLOW);
  if (!fd.ok()) return fd.error();
  std::unique_ptr<EVP_MD_CTX, EvpCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return base::NewError("digest unavailable");
  std::vector<char> buf(kBuffer);
  length = 0;
  for (;;) {
    const ssize_t n = ::read(fd->Get(), buf.data(), buf.size());
    // A read interrupted by a signal has consumed nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError("read " + path, errno);
    if (n == 0) break;
    length += static_cast<uint64_t>(n);
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return base::NewError("digest unavailable");
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) return base::NewError("digest unavailable");
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}


// Decided at compile time. On other targets the word "unsupported" is refused later by assetArch
// and checkELF, so the failure shows up as an error at run time, not in the build.
std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#else
  return "unsupported";
#endif
}

SourceSettings SourceSettings::Production() {
  SourceSettings s;
  s.APIHost = "api.github.com";
  s.WebHost = "github.com";
  s.PackageHost = "pkgs.tailscale.com";
  // The three service hosts must be in this set as well, because fetch checks the first URL
  // against it just like a redirect.
  s.Hosts = {s.APIHost, s.WebHost, s.PackageHost, "dl.tailscale.com", "release-assets.githubusercontent.com",
             "objects.githubusercontent.com"};
  s.Roots = kTailscaleRoots;
  s.Arch = BuildArch();
  return s;
}

OfficialSource::OfficialSource(SourceSettings settings, const base::Clock* clock)
    : settings_(std::move(settings)), clock_(clock) {}

Error refusal(long status, const std::function<std::string(const std::string&)>& header, base::Time now) {
  const std::string remaining = header("X-RateLimit-Remaining");
  const std::string retry_after = header("Retry-After");
  // A 403 counts as a rate limit only with a sign of one: no requests remaining, or a Retry-After
  // header. A 429 is one in any case.
  const bool limited = status == 429 || (status == 403 && (remaining == "0" || !retry_after.empty()));
  if (status == 403 && !limited) return MakeSourceError("github_refused", base::Time());
  if (!limited) return base::OK();
  base::Time retry_at;
  // The reset time comes first when the quota is used up, then Retry-After in seconds from now,
  // then the reset time of a 429. For example, a 429 with 5 requests remaining and Retry-After 60
  // gives now plus 60 seconds. If none can be read, the retry time stays at its default value.
  if (const auto reset = positive(header("X-RateLimit-Reset")); reset && remaining == "0") {
    retry_at = base::Time::FromUnix(*reset);
  } else if (const auto after = positive(retry_after)) {
    retry_at = base::Time::FromUnix(now.UnixSeconds() + *after);
  } else if (const auto reset_any = positive(header("X-RateLimit-Reset")); reset_any && status == 429) {
    retry_at = base::Time::FromUnix(*reset_any);
  }
  return MakeSourceError("github_rate_limited", retry_at);
}

// Sends one request per loop round, with a fresh curl handle and Exchange each time, so no header,
// count or flag carries over from a redirect to the next answer. RequestLimit also starts anew
// each round; the context's deadline is what bounds the whole chain.
Error OfficialSource::fetch(const base::Context& ctx, const std::string& url, int64_t limit, const Writer& writer,
                            const std::function<void(int64_t, int64_t)>* progress) const {
  connector::InitCurl();
  std::string next = url;
  for (int hop = 0;; ++hop) {
    // Runs for every hop. A bad first URL is the caller's and gives ErrHostRejected; a bad
    // redirect target comes from the server and gives ErrDownloadUnavailable.
    if (!allowedURL(next, settings_.Hosts)) return hop == 0 ? ErrHostRejected : ErrDownloadUnavailable;
    if (Error err = ctx.Err()) return err;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return ErrDownloadUnavailable;
    Exchange x;
    x.ctx = &ctx;
    x.writer = &writer;
    x.limit = limit;
    x.stall = settings_.StallLimit;
    x.progress = progress;
    // curl does not copy this list, so it has to live until the transfer is over.
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Accept: */*"));
    auto left = settings_.RequestLimit;
    if (const auto deadline = ctx.Deadline()) {
      left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::SteadyClock::now()));
    }
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, next.c_str());
    connector::UseCloexecSockets(c);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Corvane-binaries");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // curl must not follow redirects itself, or their targets would be reached without passing
    // allowedURL.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which would not work with transfers on several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // An empty string turns proxies off, including those named in environment variables.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // curl reads 0 as no timeout here, so a deadline that has just passed, which leaves 0 or less,
    // is raised to 1 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(std::min<int64_t>(left.count(), 30000), 1)));
    if (!settings_.CABundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.CABundle.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    x.curl = c;
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.status);
    // The flags come before the general code: a callback that stops the transfer makes curl report
    // an error that does not say why.
    if (x.too_large) return ErrTooLarge;
    if (x.writer_failed) return ErrInterrupted;
    if (x.stalled) return ErrStalled;
    if (rc != CURLE_OK) {
      // A cancelled or expired context also makes curl fail, and its own error is the more exact
      // answer.
      if (Error err = ctx.Err()) return err;
      // A transfer that broke off after a 200 answer began is an interrupted download.
      return x.status == 200 ? ErrInterrupted : ErrDownloadUnavailable;
    }
    if (x.status >= 300 && x.status < 400) {
      // Hops count from 0, so the requests at hops 0 to 4 may be sent, and a redirect answered at
      // hop 4 ends the chain.
      if (hop == kMaxRedirects) return ErrDownloadUnavailable;
      char* location = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) return ErrDownloadUnavailable;
      // The location belongs to the curl handle, which is freed at the end of this round, so it is
      // copied into next first.
      next = location;
      continue;
    }
    const base::Time now = clock_ ? clock_->Now() : base::SystemClock().Now();
    // Runs for the final answer of any host, before the plain status test, so that a rate limit
    // keeps its retry time and does not become ErrHTTPFailure.
    if (Error refused = refusal(x.status, [&x](const std::string& name) { return x.header(name); }, now)) {
      return refused;
    }
    if (x.status != 200) return ErrHTTPFailure;
    return base::OK();
  }
}

// Collects the body in memory, so the limit also bounds the memory used. On an error the partial
// body is dropped.
Result<std::string> OfficialSource::get(const base::Context& ctx, const std::string& url, int64_t limit) const {
  std::string body;
  if (Error err = fetch(ctx, url, limit, [&body](std::string_view part) {
        body.append(part);
        return true;
      })) {
    return err;
  }
  return body;
}

Result<std::string> OfficialSource::archWord(const std::string& product) const {
  return assetArch(settings_.Arch, product);
}

Result<Release> OfficialSource::Latest(const base::Context& parent, const std::string& product) {
  Result<std::string> arch = archWord(product);
  if (!arch.ok()) return arch.error();
  // One deadline covers all requests of the lookup: NetBird's checksum file gets just the time its
  // metadata left over.
  auto [ctx, cancel] = base::WithTimeout(parent, settings_.LatestLimit);
  if (product == kNetBird) return latestNetBird(ctx, *arch);
  if (product == kTailscale) return latestTailscale(ctx, *arch);
  // archWord has already run validProduct, so a product that is neither of the two above is taken
  // as cloudflared.
  return latestCloudflared(ctx, *arch);
}

Result<NetBirdListing> netbirdListing(const std::string& metadata, const std::string& arch,
                                      const std::string& web_host) {
  Result<githubRelease> r = decodeGitHub(metadata);
  if (!r.ok()) return r.error();
  // The tag must start with "v", which is cut off for the version: "v0.30.1" becomes "0.30.1". The
  // empty test has to precede the look at the first character.
  if (r->Draft || r->Prerelease || r->TagName.empty() || r->TagName[0] != 'v') return ErrInvalidReleaseMetadata;
  NetBirdListing out;
  out.Version = r->TagName.substr(1);
  if (!stableVersion(out.Version)) return ErrInvalidStableVersion;
  // For version 0.30.1 and "amd64" this gives "netbird_0.30.1_linux_amd64.tar.gz".
  out.Asset = "netbird_" + out.Version + "_linux_" + arch + ".tar.gz";
  const std::string sums = "netbird_" + out.Version + "_checksums.txt";
  const std::string prefix = "https://" + web_host + "/netbirdio/netbird/releases/download/" + r->TagName + "/";
  auto listed = [&](const std::string& name) {
    return std::any_of(r->Assets.begin(), r->Assets.end(), [&](const githubAsset& a) {
      // The URL is computed from host, tag and name, and the listed one must equal it, so an asset
      // with the right name at another address counts as missing.
      return a.Name == name && a.BrowserDownloadURL == prefix + name;
    });
  };
  if (!listed(out.Asset) || !listed(sums)) return ErrNetBirdAssetMissing;
  out.AssetURL = prefix + out.Asset;
  out.ChecksumsURL = prefix + sums;
  return out;
}

Result<std::string> checksumOf(const std::string& checksums, const std::string& asset) {
  std::string checksum;
  std::istringstream lines(checksums);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string digest, name, extra;
    // Keeps lines of exactly two fields; blank lines and lines with a third word are skipped.
    if (!(fields >> digest >> name) || (fields >> extra)) continue;
    // A leading "*" is the checksum tools' mark for binary mode and not part of the name.
    if (!name.empty() && name[0] == '*') name.erase(0, 1);
    if (name != asset) continue;
    // A second line for the asset fails even when its digest is the same.
    if (!checksum.empty()) return ErrAmbiguousChecksum;
    checksum = base::ToLower(digest);
  }
  // Covers both an asset that was not listed, where the checksum is still empty, and a digest that
  // is not 64 hex digits.
  if (!hex32(checksum)) return ErrChecksumMissing;
  return checksum;
}

Result<Release> OfficialSource::latestNetBird(const base::Context& ctx, const std::string& arch) const {
  Result<std::string> data =
      get(ctx, "https://" + settings_.APIHost + "/repos/netbirdio/netbird/releases/latest", kMetadataLimit);
  if (!data.ok()) return data.error();
  Result<NetBirdListing> listing = netbirdListing(*data, arch, settings_.WebHost);
  if (!listing.ok()) return listing.error();
  Result<std::string> text = get(ctx, listing->ChecksumsURL, kChecksumFileLimit);
  if (!text.ok()) return text.error();
  Result<std::string> checksum = checksumOf(*text, listing->Asset);
  if (!checksum.ok()) return checksum.error();
  return Release{kNetBird, listing->Version, listing->AssetURL, *checksum};
}

Result<Release> tailscaleRelease(const std::string& feed_text, const std::string& arch,
                                 const std::string& package_host) {
  tailscaleFeed feed;
  if (json::Decode(feed_text, feed, json::Mode::kLenient)) return ErrInvalidReleaseMetadata;
  // For version 1.60.0 and "amd64" the expected name is "tailscale_1.60.0_amd64.tgz", and the
  // feed's entry must match it exactly.
  const std::string file = "tailscale_" + feed.TarballsVersion + "_" + arch + ".tgz";
  const auto it = feed.Tarballs.find(arch);
  if (it == feed.Tarballs.end() || it->second != file) return ErrUnexpectedAsset;
  if (!stableVersion(feed.TarballsVersion)) return ErrInvalidStableVersion;
  // The checksum stays empty: Download proves this product by signature and does not look at the
  // field.
  return Release{kTailscale, feed.TarballsVersion, "https://" + package_host + "/stable/" + file, ""};
}

Result<Release> OfficialSource::latestTailscale(const base::Context& ctx, const std::string& arch) const {
  Result<std::string> data = get(ctx, "https://" + settings_.PackageHost + "/stable/?mode=json", kMetadataLimit);
  if (!data.ok()) return data.error();
  return tailscaleRelease(*data, arch, settings_.PackageHost);
}

Result<Release> cloudflaredRelease(const std::string& metadata, const std::string& arch,
                                   const std::string& web_host) {
  Result<githubRelease> r = decodeGitHub(metadata);
  if (!r.ok()) return r.error();
  if (r->Draft || r->Prerelease) return ErrInvalidReleaseMetadata;
  // Unlike NetBird's, this tag is used whole as the version, with no "v" removed.
  const std::string version = r->TagName;
  const std::string asset = "cloudflared-linux-" + arch;
  std::string url, checksum;
  for (const githubAsset& a : r->Assets) {
    if (a.Name != asset) continue;
    url = a.BrowserDownloadURL;
    // The prefix "sha256:" has 7 characters; the rest is checked by hex32 further down. A digest
    // with another prefix leaves the checksum empty and leads to the release text.
    if (a.Digest.rfind("sha256:", 0) == 0) checksum = a.Digest.substr(7);
  }
  if (checksum.empty()) {
    std::istringstream lines(r->Body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The colon belongs to the search, so that "cloudflared-linux-arm:" does not match a line
      // for "cloudflared-linux-arm64:".
      const size_t at = line.find(asset + ":");
      if (at == std::string::npos) continue;
      std::string rest = base::TrimSpace(std::string_view(line).substr(at + asset.size() + 1));
      if (hex32(rest)) {
        checksum = base::ToLower(rest);
        break;
      }
    }
  }
  // Also catches a release without the asset, since url is then still empty.
  if (url != "https://" + web_host + "/cloudflare/cloudflared/releases/download/" + version + "/" + asset) {
    return ErrUnexpectedAsset;
  }
  if (!hex32(checksum)) return ErrChecksumMissing;
  if (!stableVersion(version)) return ErrInvalidStableVersion;
  return Release{kCloudflared, version, url, base::ToLower(checksum)};
}

Result<Release> OfficialSource::latestCloudflared(const base::Context& ctx, const std::string& arch) const {
  Result<std::string> data =
      get(ctx, "https://" + settings_.APIHost + "/repos/cloudflare/cloudflared/releases/latest", kMetadataLimit);
  if (!data.ok()) return data.error();
  return cloudflaredRelease(*data, arch, settings_.WebHost);
}

Result<std::string> OfficialSource::Download(const base::Context& ctx, const Release& release,
                                             const std::string& path) {
  if (Error err = validProduct(release.Product)) return err;
  // O_EXCL demands that nothing exists at the path yet. A failed download leaves its file there,
  // so the caller has to remove it before trying again.
  Result<base::UniqueFd> file = base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file.ok()) return file.error();
  std::unique_ptr<EVP_MD_CTX, EvpCtxDeleter> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return base::NewError("digest unavailable");
  const int fd = file->Get();
  int write_errno = 0;
  const std::function<void(int64_t, int64_t)> progress = [this, &release](int64_t received, int64_t expected) {
    if (Progress) Progress(release.Product, received, expected);
  };
  // Each chunk is written and then hashed, so the SHA-256 is ready when the transfer ends, without
  // reading the file again.
  Error err = fetch(
      ctx, release.URL, settings_.MaxBinary,
      [fd, &sha, &write_errno](std::string_view part) {
        size_t done = 0;
        while (done < part.size()) {
          const ssize_t n = ::write(fd, part.data() + done, part.size() - done);
          // write may take only part of a chunk or be interrupted, so the loop goes on until all
          // of it is stored. A return of 0 is treated as a full disk, to keep the loop from
          // running forever.
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            write_errno = n < 0 ? errno : ENOSPC;
            return false;
          }
          done += static_cast<size_t>(n);
        }
        return EVP_DigestUpdate(sha.get(), part.data(), part.size()) == 1;
      },
      &progress);
  // A file system that is full is said as such, not as an interrupted transfer.
  if (err && (write_errno == ENOSPC || write_errno == EDQUOT)) return ErrDiskFull;
  if (err) return err;
  if (::fsync(fd) != 0) return diskFull(base::SysError("sync " + path, errno));
  // Release gives up ownership first, so the descriptor is not closed a second time. Closing by
  // hand makes a late write error visible.
  if (::close(file->Release()) != 0) return diskFull(base::SysError("close " + path, errno));
  if (release.Product == kTailscale) {
    // Must follow the close: the file is opened again by its path and hashed with BLAKE2s, and the
    // running SHA-256 goes unused.
    if (Error verr = verifyTailscale(ctx, release.URL, path)) return verr;
    return std::string(kVerifiedDistsign);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(sha.get(), out.data(), &size) != 1) return base::NewError("digest unavailable");
  // An empty expected checksum cannot match, so a release without one is refused here.
  if (base::HexEncode(std::string_view(reinterpret_cast<const char*>(out.data()), size)) != base::ToLower(release.SHA256)) {
    return ErrChecksumFailed;
  }
  return std::string(kVerifiedSHA256);
}

// Tries the blocks in order and stops at the first key that verifies, which lets a bundle hold
// several keys, such as an old and a new one. An empty bundle gives false.
bool verifyBundle(std::string_view bundle, const std::string& type, std::string_view message,
                  std::string_view signature) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())));
  if (!bio) return false;
  bool verified = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (type == name && len == 32 && verifyEd25519(data, message, signature)) verified = true;
    // PEM_read_bio allocates all three anew for each block, so they are freed on every round,
    // matching or not.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (verified) break;
  }
  // Reaching the end of the bundle leaves an error in OpenSSL's per-thread queue; it is cleared so
  // that later calls on this thread do not find it.
  ERR_clear_error();
  return verified;
}

// Works in two links: a root key from the settings must have signed the downloaded key bundle, and
// a key in that bundle must have signed the archive. The order matters, since the bundle's keys
// count for nothing until the first link holds.
Error OfficialSource::verifyTailscale(const base::Context& ctx, const std::string& url, const std::string& path) const {
  const std::string base_url = "https://" + settings_.PackageHost;
  Result<std::string> bundle = get(ctx, base_url + "/distsign.pub", kBundleLimit);
  if (!bundle.ok()) return bundle.error();
  Result<std::string> bundle_sig = get(ctx, base_url + "/distsign.pub.sig", kSignatureLimit);
  if (!bundle_sig.ok()) return bundle_sig.error();
  if (!verifyBundle(settings_.Roots, "ROOT PUBLIC KEY", *bundle, *bundle_sig)) return ErrSigningKeyFailed;
  Result<std::string> sig = get(ctx, url + ".sig", kSignatureLimit);
  if (!sig.ok()) return sig.error();
  uint64_t length = 0;
  Result<std::string> hash = hashFile(path, EVP_blake2s256(), length);
  if (!hash.ok()) return hash.error();
  std::string message = *hash;
  // Appends the length as 8 bytes, lowest first, to the 32-byte hash, making a 40-byte message. A
  // length of 74565 (0x12345) adds 45 23 01 and five zero bytes.
  for (int i = 0; i < 8; ++i) message += static_cast<char>((length >> (8 * i)) & 0xff);
  if (!verifyBundle(*bundle, "SIGNING PUBLIC KEY", message, *sig)) return ErrSignatureFailed;
  return base::OK();
}

Error checkELF(const std::string& arch, const std::string& path) {
  // The ELF header's machine number and class for each architecture; class 2 is 64-bit and class 1
  // is 32-bit.
  int machine = 0, elf_class = 0;
  if (arch == "amd64") {
    machine = 62, elf_class = 2;
  } else if (arch == "arm64") {
    machine = 183, elf_class = 2;
  } else if (arch == "arm") {
    machine = 40, elf_class = 1;
  } else {
    return ErrUnsupportedArchitecture;
  }
  // O_NONBLOCK keeps the open from hanging if the path is a named pipe.
  Result<base::UniqueFd> fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) return ErrNotExecutable;
  // The last field needed, the machine number, takes bytes 18 and 19, so 20 bytes are enough and a
  // shorter file is no executable.
  Result<std::string> head = base::ReadHead(fd->Get(), 20);
  if (!head.ok() || head->size() < 20) return ErrNotExecutable;
  const auto* h = reinterpret_cast<const unsigned char*>(head->data());
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || (h[4] != 1 && h[4] != 2) ||
      (h[5] != 1 && h[5] != 2)) {
    return ErrNotExecutable;
  }
  // Reads a 16-bit field in the byte order that byte 5 declares. Bytes 3e 00 with order 1 give 62,
  // the amd64 machine number.
  auto half = [h](size_t at) {
    return h[5] == 1 ? h[at] | (h[at + 1] << 8) : (h[at] << 8) | h[at + 1];
  };
  const int type = half(16);
  // Type 2 is a fixed-address executable and type 3 a shared object, the form position-independent
  // programs take. Object files and core dumps have other types and are refused too.
  if (half(18) != machine || h[4] != elf_class || (type != 2 && type != 3)) return ErrWrongArchitecture;
  return base::OK();
}

// Uses the source architecture word from the settings, not the asset word from archWord.
Error OfficialSource::CheckExecutable(const std::string& path) { return checkELF(settings_.Arch, path); }

}  // namespace binaries
