#include "binaries/official.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/digest.h"
#include "binaries/manager.h"
#include "base/strings.h"
#include "standins/feed/catalog.h"
#include "standins/feed/feed.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace binaries {
namespace {

using namespace std::chrono_literals;
using feed::Fault;
using feed::Response;
const base::Context kBg = base::Context::Background();

// The stand-in's hosts, and one more that no setting names.
enum Host {
  kAPI = feed::kAPIHost,
  kWeb = feed::kWebHost,
  kPackages = feed::kPackageHost,
  kAssets = feed::kAssetHost,
  kTailscaleCDN = feed::kTailscaleCDNHost,
  kOutside = feed::kHostCount
};

// Time stands still at the value the refusal tests also use as now, so a retry time can be
// compared exactly.
class FixedClock : public base::Clock {
 public:
  base::Time Now() const override { return base::Time::FromUnix(1800000000); }
};

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Runs through the shell, so callers can use pipes and redirections. An exit status of 0 counts as
// success.
bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string Slurp(const std::string& path) { return testing_support::ReadFile(path); }

// The stream is a temporary that is flushed and closed at the end of the statement, so a command
// started next reads the whole file.
void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A plain reply with no fault set. Tests that need a fault, a pace or headers change the returned
// value before they hand it to the server.
Response Body(std::string body, int status = 200) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// An Ed25519 key made by the openssl command line, with its raw public key in a PEM block.
struct Key {
  std::string priv;  // path of the private key
  // The block holds the bare 32-byte key, not the usual DER structure. In an Ed25519 public key
  // the raw bytes come last in the DER form, so tail -c 32 cuts them out. The private key file
  // must already exist.
  std::string pem(const std::string& type) const {
    const std::string out = priv + ".raw";
    EXPECT_TRUE(Sh("openssl pkey -in " + priv + " -pubout -outform DER | tail -c 32 > " + out));
    return "-----BEGIN " + type + "-----\n" + base64(Slurp(out)) + "\n-----END " + type + "-----\n";
  }
  // Ed25519 signs the message itself and not a digest of it, hence -rawin, and the message goes
  // through a file. Calls with the same dir overwrite msg and sig, so the signature is read back
  // before returning.
  std::string sign(const std::string& dir, const std::string& message) const {
    Write(dir + "/msg", message);
    EXPECT_TRUE(Sh("openssl pkeyutl -sign -rawin -inkey " + priv + " -in " + dir + "/msg -out " + dir + "/sig"));
    return Slurp(dir + "/sig");
  }
  static std::string base64(const std::string& raw) {
    // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock also writes a closing
    // NUL. For a 32-byte key that is 4 * 11 + 1 = 45 bytes.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    // The returned count leaves out the NUL, so this trims it: 45 bytes become 44 for a 32-byte
    // key.
    out.resize(static_cast<size_t>(n));
    return out;
  }
};

// Holds the server, the settings and the clock for one test. Source() passes the clock by pointer,
// so the clock has to outlive the sources a test makes, which it does as a member.
class OfficialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // FEED_PKI is a command that takes the temporary directory as its argument. The server.pem,
    // server.key and ca.pem files used below are read from that directory, so it has to run first.
    // A failed ASSERT here keeps the test body from running.
    const char* pki = std::getenv("FEED_PKI");
    ASSERT_NE(pki, nullptr);
    ASSERT_TRUE(Sh(std::string(pki) + " " + dir.path()));
    auto started = feed::Server::Start(dir.path() + "/server.pem", dir.path() + "/server.key", feed::kHostCount + 1);
    ASSERT_TRUE(started.ok()) << started.error().message();
    server = std::move(*started);
    settings.APIHost = server->Host(kAPI);
    settings.WebHost = server->Host(kWeb);
    settings.PackageHost = server->Host(kPackages);
    // The hosts a transfer may touch. kAssets and kTailscaleCDN have no setting of their own and
    // are reached through asset addresses or redirects; kOutside is left out on purpose.
    settings.Hosts = {server->Host(kAPI), server->Host(kWeb), server->Host(kPackages), server->Host(kAssets),
                      server->Host(kTailscaleCDN)};
    settings.CABundle = dir.path() + "/ca.pem";
    settings.Arch = "arm";
    settings.RequestLimit = 2s;
    settings.LatestLimit = 5s;
  }

  // Builds a source from the settings as they are now. Change the settings first and call this
  // again for the new values.
  OfficialSource Source() { return OfficialSource(settings, &clock); }
  std::string URL(Host h, const std::string& path) { return "https://" + server->Host(h) + path; }

  // A NetBird release as GitHub lists it, and its checksum file.
  std::string NetBirdRelease(const std::string& tag, bool prerelease = false) {
    // The tag keeps its v in the download path while file names go without it: v0.59.1 gives
    // netbird_0.59.1_linux_armv6.tar.gz. A tag with no v is used unchanged, which lets a test
    // build a release that must be refused.
    const std::string v = tag.substr(tag[0] == 'v' ? 1 : 0);
    const std::string prefix = URL(kWeb, "/netbirdio/netbird/releases/download/" + tag + "/");
    // Tag_Name is in mixed case here and the plain case still has to succeed, so the reader must
    // match this key without regard to case. The trailing x is a field that it has to ignore.
    return R"({"Tag_Name":")" + tag + R"(","draft":false,"prerelease":)" + (prerelease ? "true" : "false") +
           R"(,"assets":[{"name":"netbird_)" + v + R"(_linux_armv6.tar.gz","browser_download_url":")" + prefix +
           "netbird_" + v + R"(_linux_armv6.tar.gz","size":1},{"name":"netbird_)" + v +
           R"(_checksums.txt","browser_download_url":")" + prefix + "netbird_" + v + R"(_checksums.txt"}],"x":1})";
  }

  testing_support::TempDir dir;
  std::unique_ptr<feed::Server> server;
  SourceSettings settings;
  FixedClock clock;
};

// 64 hex digits, the length of a SHA-256 digest in text. Being in lower case, it also shows
// whether an upper-case digest is normalised.
const std::string kDigest = std::string(64, 'a');

// Latest makes two requests for NetBird, the release from the API host and then the checksum file
// it names. The table varies one of the two replies at a time, so a wanted error can be tied to
// that reply.
TEST_F(OfficialTest, NetBirdReleaseAndItsChecksumFile) {
  const std::string sums_path = "/netbirdio/netbird/releases/download/v0.59.1/netbird_0.59.1_checksums.txt";
  // A checksum line has two fields, digest and file name. The name may carry a star for binary
  // mode, but a third field makes the line not count, and two matching lines are an error even
  // when they agree.
  const std::string line = kDigest + "  netbird_0.59.1_linux_armv6.tar.gz\n";
  struct Case {
    const char* name;
    std::string release;
    std::string sums;
    base::Error want;
  } cases[] = {
      {"plain", NetBirdRelease("v0.59.1"), "x  other\n" + line, base::OK()},
      {"binary-mode star, upper case", NetBirdRelease("v0.59.1"),
       std::string(64, 'A') + " *netbird_0.59.1_linux_armv6.tar.gz\n", base::OK()},
      {"two lines", NetBirdRelease("v0.59.1"), line + line, ErrAmbiguousChecksum},
      {"no line", NetBirdRelease("v0.59.1"), "x  other\n", ErrChecksumMissing},
      {"three fields", NetBirdRelease("v0.59.1"), kDigest + " netbird_0.59.1_linux_armv6.tar.gz extra\n", ErrChecksumMissing},
      {"short digest", NetBirdRelease("v0.59.1"), "abcd  netbird_0.59.1_linux_armv6.tar.gz\n", ErrChecksumMissing},
      {"tag without v", NetBirdRelease("0.59.1"), line, ErrInvalidReleaseMetadata},
      {"prerelease", NetBirdRelease("v0.59.1", true), line, ErrInvalidReleaseMetadata},
      {"two-part version", NetBirdRelease("v0.59"), line, ErrInvalidStableVersion},
      {"asset elsewhere", [this] {
         // Replaces the first place where the web host appears, which is the tarball's address.
         // The checksum file keeps its right host, so the error can come only from the tarball.
         std::string r = NetBirdRelease("v0.59.1");
         const std::string web = server->Host(kWeb);
         return r.replace(r.find(web), web.size(), server->Host(kAssets));
       }(), line, ErrNetBirdAssetMissing},
      {"not JSON", "<html>", line, ErrInvalidReleaseMetadata},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both replies are set again for each case, which replaces those of the case before.
    server->Set(kAPI, "/repos/netbirdio/netbird/releases/latest", Body(c.release));
    server->Set(kWeb, sums_path, Body(c.sums));
    base::Result<Release> r = Source().Latest(kBg, kNetBird);
    if (c.want) {
      EXPECT_EQ(r.error(), c.want) << (r.ok() ? "" : r.error().message());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Version, "0.59.1");
    EXPECT_EQ(r->URL, URL(kWeb, "/netbirdio/netbird/releases/download/v0.59.1/netbird_0.59.1_linux_armv6.tar.gz"));
    // Holds for the upper-case entry too: 64 times A in the file must come back as 64 times a.
    EXPECT_EQ(r->SHA256, kDigest);
  }
  EXPECT_EQ(server->LastUserAgent(kAPI), "Corvane-binaries");
}

TEST_F(OfficialTest, CloudflaredDigestOrReleaseBody) {
  // The digest goes into the JSON as it is, so callers pass either a quoted string or a bare null.
  // The body must already be escaped for JSON, which is why the table writes a doubled backslash
  // before the n.
  auto release = [this](const std::string& tag, const std::string& digest, const std::string& body, Host host = kWeb) {
    return R"({"tag_name":")" + tag + R"(","body":")" + body + R"(","draft":false,"prerelease":false,"assets":[)" +
           R"({"name":"cloudflared-linux-arm","browser_download_url":")" +
           URL(host, "/cloudflare/cloudflared/releases/download/" + tag + "/cloudflared-linux-arm") +
           R"(","digest":)" + digest + "}]}";
  };
  // The asset's own digest is enough by itself. When it is null, the checksum is looked up in the
  // release text, where spaces after the digest are allowed. With neither, the release is refused
  // rather than returned without a checksum.
  struct Case {
    const char* name;
    std::string release;
    base::Error want;
  } cases[] = {
      {"asset digest", release("2026.8.2", "\"sha256:" + kDigest + "\"", ""), base::OK()},
      {"body fallback", release("2026.8.2", "null", "### SHA256 Checksums:\\ncloudflared-linux-arm: " + kDigest + "  \\n"),
       base::OK()},
      {"neither", release("2026.8.2", "null", "nothing here"), ErrChecksumMissing},
      {"leading zero month", release("2026.08.2", "\"sha256:" + kDigest + "\"", ""), ErrInvalidStableVersion},
      {"other host", release("2026.8.2", "\"sha256:" + kDigest + "\"", "", kAssets), ErrUnexpectedAsset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->Set(kAPI, "/repos/cloudflare/cloudflared/releases/latest", Body(c.release));
    base::Result<Release> r = Source().Latest(kBg, kCloudflared);
    if (c.want) {
      EXPECT_EQ(r.error(), c.want) << (r.ok() ? "" : r.error().message());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->Version, "2026.8.2");
      EXPECT_EQ(r->SHA256, kDigest);
    }
  }
}

TEST_F(OfficialTest, TailscaleFeedAndArchitectures) {
  // The query is part of the path the server matches on, so this reply answers the JSON form of
  // the listing.
  server->Set(kPackages, "/stable/?mode=json",
              Body(R"({"TarballsVersion":"1.90.6","Tarballs":{"arm":"tailscale_1.90.6_arm.tgz","amd64":"x"}})"));
  base::Result<Release> r = Source().Latest(kBg, kTailscale);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->URL, URL(kPackages, "/stable/tailscale_1.90.6_arm.tgz"));
  // No digest comes with this feed. Tailscale packages are verified by signature at download time,
  // so an empty value is a normal result here and not an error.
  EXPECT_EQ(r->SHA256, "");
  // The feed lists amd64, but with the file name x, which does not have the expected form. That is
  // a different error from an architecture that is not supported at all, as with mips below.
  settings.Arch = "amd64";
  EXPECT_EQ(Source().Latest(kBg, kTailscale).error(), ErrUnexpectedAsset);
  settings.Arch = "mips";
  EXPECT_EQ(Source().Latest(kBg, kTailscale).error(), ErrUnsupportedArchitecture);
  // Back to a supported architecture, so that the last error can be put down to the product name
  // alone.
  settings.Arch = "arm";
  EXPECT_EQ(Source().Latest(kBg, "cloudflare").error(), ErrUnknownBinary);
}

TEST_F(OfficialTest, TransfersFollowTheRules) {
  const std::string data = "program bytes";
  server->Set(kAssets, "/blob", Body(data));
  server->Set(kWeb, "/direct", Body(data));
  server->Set(kWeb, "/redirected", feed::Redirect(URL(kAssets, "/blob")));
  server->Set(kWeb, "/outside", feed::Redirect(URL(kOutside, "/blob")));
  server->Set(kOutside, "/blob", Body(data));
  // A chain from /hop0 to /hop5, where the body is. Starting at /hop0 takes five redirects;
  // /hop1-start joins at /hop2 and takes four. Four is accepted and five is refused, so the two
  // cases pin the limit from both sides.
  for (int i = 0; i < 5; ++i) {
    server->Set(kWeb, "/hop" + std::to_string(i), feed::Redirect(URL(kWeb, "/hop" + std::to_string(i + 1))));
  }
  server->Set(kWeb, "/hop5", Body(data));
  server->Set(kWeb, "/hop1-start", feed::Redirect(URL(kWeb, "/hop2")));  // four hops in all
  server->Set(kWeb, "/missing", Body("", 404));
  server->Set(kWeb, "/short", [&] { Response r = Body(data); r.fault = Fault::kShortBody; return r; }());
  // The real body is 13 bytes, well under the limit of 100. The wanted ErrTooLarge therefore
  // depends on the length the reply claims and not on the bytes received.
  server->Set(kWeb, "/huge", [&] { Response r = Body(data); r.fault = Fault::kHugeLength; return r; }());
  server->Set(kWeb, "/stall", [&] { Response r = Body(std::string(1000, 'x')); r.fault = Fault::kStall; return r; }());
  // One byte over the limit of 100, next to a body of exactly 100 below: the limit itself is still
  // allowed.
  server->Set(kWeb, "/big", Body(std::string(101, 'x')));
  server->Set(kWeb, "/exact", Body(std::string(100, 'x')));
  // Room for TLS set-ups on a slow machine (or under an emulator): only the stall below waits out a limit.
  settings.RequestLimit = 20s;
  const OfficialSource source = Source();
  // An address given by the caller and one reached by redirect fail differently. A bad starting
  // address, by host, scheme, user part or fragment, is ErrHostRejected; a redirect to a host off
  // the list is ErrDownloadUnavailable.
  struct Case {
    std::string url;
    base::Error want;
    // Most cases keep 100 bytes. The short body gets 10000 so that its size cannot trip the limit
    // and hide ErrInterrupted.
    int64_t limit = 100;
  } cases[] = {
      {URL(kWeb, "/direct"), base::OK()},
      {URL(kWeb, "/redirected"), base::OK()},
      {URL(kWeb, "/hop1-start"), base::OK()},
      {URL(kWeb, "/hop0"), ErrDownloadUnavailable},  // five redirects
      {URL(kWeb, "/outside"), ErrDownloadUnavailable},
      {URL(kOutside, "/blob"), ErrHostRejected},
      {"http://" + server->Host(kWeb) + "/direct", ErrHostRejected},
      {"https://user@" + server->Host(kWeb) + "/direct", ErrHostRejected},
      {URL(kWeb, "/direct#part"), ErrHostRejected},
      {URL(kWeb, "/missing"), ErrHTTPFailure},
      {URL(kWeb, "/short"), ErrInterrupted, 10000},
      {URL(kWeb, "/huge"), ErrTooLarge},
      {URL(kWeb, "/big"), ErrTooLarge},
      {URL(kWeb, "/exact"), base::OK()},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = source.get(kBg, c.url, c.limit);
    if (c.want) {
      EXPECT_EQ(got.error(), c.want) << c.url << ": " << (got.ok() ? "" : got.error().message());
    } else {
      EXPECT_TRUE(got.ok()) << c.url << ": " << got.error().message();
    }
  }
  // The server would have answered here with a body, so a count of 0 shows that both the direct
  // and the redirected address were stopped before a request was made.
  EXPECT_EQ(server->Hits(kOutside, "/blob"), 0);  // nothing went outside the list
  // A body that stops coming ends at the request limit.
  settings.RequestLimit = 1s;
  EXPECT_EQ(Source().get(kBg, URL(kWeb, "/stall"), 10000).error(), ErrInterrupted);
  // A context that ends stops the transfer.
  auto [ctx, cancel] = base::WithTimeout(kBg, 100ms);
  // The 100 ms deadline is far below the request limit, so it ends first. The caller must get the
  // context's own error and not ErrInterrupted, to tell its own deadline from a failed transfer.
  EXPECT_EQ(source.get(ctx, URL(kWeb, "/stall"), 10000).error(), base::ErrDeadlineExceeded);
}

// A slow link gets there as long as bytes keep coming; a transfer that stops for longer than
// the stall limit ends as stalled, well before the whole transfer's limit. Progress is told.
TEST_F(OfficialTest, SlowLinksPassAndStalledTransfersEnd) {
  // The timings below are chosen around these two values. The paced body takes 5 s, longer than
  // the stall limit but within the request limit; the paused one stops for 3 s, longer than the
  // stall limit.
  settings.RequestLimit = 10s;
  settings.StallLimit = 2s;
  Response paced = Body(std::string(20000, 'p'));
  paced.pace = 5s;
  server->Set(kWeb, "/paced", paced);
  Response paused = Body(std::string(20000, 's'));
  paused.fault = Fault::kStall;
  paused.stall = 3s;
  server->Set(kWeb, "/paused", paused);
  // Redirects to itself, so the transfer has to be ended by the limit on redirects.
  server->Set(kWeb, "/loop", feed::Redirect(URL(kWeb, "/loop")));
  const OfficialSource source = Source();
  base::Result<std::string> slow = source.get(kBg, URL(kWeb, "/paced"), 100000);
  ASSERT_TRUE(slow.ok()) << slow.error().message();
  EXPECT_EQ(slow->size(), 20000u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(source.get(kBg, URL(kWeb, "/paused"), 100000).error(), ErrStalled);
  // The bound lies under the 10 s request limit, so passing shows that the stall limit ended the
  // transfer. The gap above 2 s leaves time for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(source.get(kBg, URL(kWeb, "/loop"), 100000).error(), ErrDownloadUnavailable);

  // A download tells its progress: bytes so far and the declared length.
  server->Set(kWeb, "/program", Body(std::string(50000, 'x')));
  OfficialSource told = Source();
  std::vector<std::pair<int64_t, int64_t>> seen;
  // Captures seen by reference, so seen must still exist during any Download made with this
  // source.
  told.Progress = [&seen](const std::string& product, int64_t received, int64_t expected) {
    EXPECT_EQ(product, kCloudflared);
    seen.emplace_back(received, expected);
  };
  // The digest does not belong to the body, so the download fails, but only after the bytes have
  // arrived. Progress is thus reported in full even for a file that is then refused.
  Release r{kCloudflared, "2026.8.2", URL(kWeb, "/program"), std::string(64, '0')};
  EXPECT_EQ(told.Download(kBg, r, dir.path() + "/told").error(), ErrChecksumFailed);
  ASSERT_FALSE(seen.empty());
  // The last report must cover the whole body, with received equal to the declared length. How
  // many reports come before it is left open.
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>{50000, 50000}));
}

// Calls refusal directly with a status, a header lookup and a time. A 429 is always treated as
// rate limiting in this table, while a 403 needs a sign of it: no requests remaining, or a
// retry-after header. Other 403 replies are github_refused, and 200 or 404 give no error even with
// nothing remaining.
TEST(Refusal, GitHubAnswersAsSourceErrors) {
  const base::Time now = base::Time::FromUnix(1800000000);
  using Headers = std::map<std::string, std::string>;
  struct Case {
    long status;
    Headers headers;
    const char* code;  // "" for no refusal
    // A usable reset time wins over retry-after: 1800000900 is kept although 60 seconds would give
    // 1800000060. If the reset cannot be read, as with soon, retry-after counts from now:
    // 1800000000 + 30. A retry-after written as a date gives no time.
    int64_t retry;     // Unix seconds, 0 for none
  } cases[] = {
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1800000500"}}, "github_rate_limited", 1800000500},
      {429, {{"retry-after", "120"}}, "github_rate_limited", 1800000120},
      {429, {}, "github_rate_limited", 0},
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "soon"}, {"retry-after", "30"}}, "github_rate_limited",
       1800000030},
      {429, {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}, "github_rate_limited", 0},
      {403, {}, "github_refused", 0},
      {403, {{"x-ratelimit-remaining", "5"}}, "github_refused", 0},
      {403, {{"retry-after", "60"}}, "github_rate_limited", 1800000060},
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1800000900"}, {"retry-after", "60"}},
       "github_rate_limited", 1800000900},
      {200, {{"x-ratelimit-remaining", "0"}}, "", 0},
      {404, {}, "", 0},
  };
  for (const Case& c : cases) {
    const Headers& headers = c.headers;
    const base::Error err = refusal(
        c.status,
        [&headers](const std::string& name) -> std::string {
          // The table keeps header names in lower case, so lowering the requested name makes the
          // lookup independent of case, as HTTP header names are. An absent header reads as an
          // empty string.
          const auto it = headers.find(base::ToLower(name));
          return it == headers.end() ? std::string() : it->second;
        },
        now);
    SCOPED_TRACE(c.status);
    if (std::string(c.code).empty()) {
      EXPECT_FALSE(err);
      continue;
    }
    // The pointer is null when the error holds no SourceError, so it is checked before the code
    // and the time are read through it.
    const auto* source_err = base::As<SourceError>(err);
    ASSERT_NE(source_err, nullptr);
    EXPECT_EQ(source_err->Code(), c.code);
    // With no known retry time, RetryAt must be a default Time and not the Unix epoch or now.
    EXPECT_EQ(source_err->RetryAt(), c.retry ? base::Time::FromUnix(c.retry) : base::Time());
  }
}

// The same rule seen through a real request: the header names arrive in mixed case, and the
// error's message gains a prefix. Callers can still get the SourceError out of it and read the
// retry time.
TEST_F(OfficialTest, ARefusedFeedIsACodedError) {
  Response limited = Body("{}", 403);
  limited.headers = {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1800000500"}};
  server->Set(kAPI, "/repos/netbirdio/netbird/releases/latest", limited);
  const base::Error err = Source().Latest(kBg, kNetBird).error();
  EXPECT_EQ(err.message(), "release feed: github_rate_limited");
  ASSERT_NE(base::As<SourceError>(err), nullptr);
  EXPECT_EQ(base::As<SourceError>(err)->RetryAt(), base::Time::FromUnix(1800000500));
}

TEST_F(OfficialTest, DownloadsAreHashedWhileWritten) {
  const std::string data(200000, 'z');
  server->Set(kAssets, "/cloudflared", Body(data));
  const std::string digest = base::Sha256Hex(data);
  // The expected digest may be in either case, and a wrong one fails the download.
  struct Case {
    std::string sha;
    base::Error want;
  } cases[] = {{digest, base::OK()}, {Upper(digest), base::OK()}, {std::string(64, '0'), ErrChecksumFailed}};
  int n = 0;
  for (const Case& c : cases) {
    // A new name for each case, because Download refuses a path that already exists. The first
    // one, download0, is used again below to show that.
    const std::string path = dir.path() + "/download" + std::to_string(n++);
    base::Result<std::string> v = Source().Download(kBg, Release{kCloudflared, "2026.8.2", URL(kAssets, "/cloudflared"), c.sha}, path);
    if (c.want) {
      EXPECT_EQ(v.error(), c.want);
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v, kVerifiedSHA256);
    EXPECT_EQ(Slurp(path), data);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must be
    // exactly 0600: readable by the owner alone and not yet executable.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // The file must be new.
  settings.MaxBinary = 1000;
  EXPECT_TRUE(Source().Download(kBg, Release{kCloudflared, "2026.8.2", URL(kAssets, "/cloudflared"), digest},
                                dir.path() + "/download0").error());
  // The digest is right and the path is new, so the size is what is left to fail: 200000 bytes
  // against a limit of 1000.
  EXPECT_EQ(Source().Download(kBg, Release{kCloudflared, "2026.8.2", URL(kAssets, "/cloudflared"), digest},
                              dir.path() + "/small").error(), ErrTooLarge);
}

// Checks a chain of two signatures. A root key signs the bundle of signing keys, and a key from
// that bundle signs the package. A break in the first link gives ErrSigningKeyFailed, in the
// second ErrSignatureFailed.
TEST_F(OfficialTest, TailscalePackagesCarryTheSigningChain) {
  Key root1{dir.path() + "/root1.key"}, root2{dir.path() + "/root2.key"}, signer{dir.path() + "/signer.key"},
      stranger{dir.path() + "/stranger.key"};
  // The key files must exist before the table is built, since pem runs openssl on them while the
  // cases are being set up.
  for (const Key* k : {&root1, &root2, &signer, &stranger}) {
    ASSERT_TRUE(Sh("openssl genpkey -algorithm ed25519 -out " + k->priv + " 2>/dev/null"));
  }
  const std::string package = "tailscale package bytes";
  const std::string path = "/stable/tailscale_1.90.6_arm.tgz";
  server->Set(kPackages, path, Body(package));
  // A block of the right type whose key is 31 bytes, one short of an Ed25519 key. Together with a
  // block of another type, it must be passed over without spoiling the good key after it.
  const std::string odd_block = "-----BEGIN SIGNING PUBLIC KEY-----\n" + Key::base64(std::string(31, 'k')) +
                                "\n-----END SIGNING PUBLIC KEY-----\n";
  const std::string other_type = stranger.pem("OTHER PUBLIC KEY");
  struct Case {
    const char* name;
    std::string roots;
    std::string bundle;
    const Key* bundle_signer;
    // What the package signature covers, which may differ from what is served. The server always
    // sends the same package, so signing it with an added ! stands for a file changed after
    // signing.
    std::string signed_package;
    const Key* package_signer;
    base::Error want;
  } cases[] = {
      {"first root", root1.pem("ROOT PUBLIC KEY") + root2.pem("ROOT PUBLIC KEY"), signer.pem("SIGNING PUBLIC KEY"), &root1,
       package, &signer, base::OK()},
      {"second root", root1.pem("ROOT PUBLIC KEY") + root2.pem("ROOT PUBLIC KEY"), signer.pem("SIGNING PUBLIC KEY"), &root2,
       package, &signer, base::OK()},
      {"odd blocks skipped", root1.pem("ROOT PUBLIC KEY"), odd_block + other_type + signer.pem("SIGNING PUBLIC KEY"),
       &root1, package, &signer, base::OK()},
      {"neither root", root1.pem("ROOT PUBLIC KEY"), signer.pem("SIGNING PUBLIC KEY"), &stranger, package, &signer,
       ErrSigningKeyFailed},
      {"changed after signing", root1.pem("ROOT PUBLIC KEY"), signer.pem("SIGNING PUBLIC KEY"), &root1, package + "!",
       &signer, ErrSignatureFailed},
      {"signer outside the bundle", root1.pem("ROOT PUBLIC KEY"), signer.pem("SIGNING PUBLIC KEY"), &root1, package,
       &stranger, ErrSignatureFailed},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->Set(kPackages, "/distsign.pub", Body(c.bundle));
    // The signature is made over the exact bundle text served above, including any odd blocks in
    // it.
    server->Set(kPackages, "/distsign.pub.sig", Body(c.bundle_signer->sign(dir.path(), c.bundle)));
    // The package signature does not cover the bare bytes but the message that PackageMessage
    // builds from them.
    server->Set(kPackages, path + ".sig", Body(c.package_signer->sign(dir.path(), feed::PackageMessage(c.signed_package))));
    // Set before Source() is called below, so that each case runs with its own root keys.
    settings.Roots = c.roots;
    base::Result<std::string> v = Source().Download(kBg, Release{kTailscale, "1.90.6", URL(kPackages, path), ""},
                                                    dir.path() + "/ts" + std::to_string(n++));
    if (c.want) {
      EXPECT_EQ(v.error(), c.want) << (v.ok() ? "" : v.error().message());
    } else {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(*v, kVerifiedDistsign);
    }
  }
}

// Each product through the install manager, over HTTPS from the feed stand-in, from archives
// in the publishers' layouts, with a program of this build's processor as the payload.
TEST_F(OfficialTest, TheManagerInstallsEveryProductOverHTTPS) {
  // The source, the catalog and the manager must agree on the architecture, and it must be that of
  // the payload. The fixture's arm would not match the program on a build for another processor.
  settings.Arch = BuildArch();
  const std::string program = Slurp(testing_support::TrueProgram());
  for (const char* key : {"root", "signer"}) {
    ASSERT_TRUE(Sh("openssl genpkey -algorithm ed25519 -out " + dir.path() + "/" + key + ".key 2>/dev/null"));
  }
  base::Result<feed::SigningKey> root = feed::SigningKey::Load(dir.path() + "/root.key");
  base::Result<feed::SigningKey> signer = feed::SigningKey::Load(dir.path() + "/signer.key");
  ASSERT_TRUE(root.ok() && signer.ok());
  // The source accepts this root, and Publish is given the same key below, so the two have to stay
  // in step.
  settings.Roots = root->PublicPEM("ROOT PUBLIC KEY");
  feed::Catalog catalog;
  catalog.arch = settings.Arch;
  catalog.program = program;
  catalog.netbird = "0.78.1";
  catalog.cloudflared = "2026.8.2";
  catalog.tailscale = "1.90.6";
  // Returns an error, so false means that everything was published. It has to come before the
  // first Update, which reads the feeds.
  ASSERT_FALSE(feed::Publish(*server, catalog, *root, *signer));

  OfficialSource source = Source();
  Manager manager(dir.path() + "/binaries", source, clock);
  manager.Arch = settings.Arch;
  struct Case {
    const char* product;
    const char* version;
    const char* verification;
    std::vector<std::string> programs;
  } cases[] = {
      {kNetBird, "0.78.1", kVerifiedSHA256, {"netbird"}},
      {kCloudflared, "2026.8.2", kVerifiedSHA256, {"cloudflared"}},
      {kTailscale, "1.90.6", kVerifiedDistsign, {"tailscale", "tailscaled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    // Update returns an error, so false is success. The status is read for the message only if the
    // check fails.
    ASSERT_FALSE(manager.Update(kBg, c.product)) << manager.Status(c.product)->Error;
    base::Result<binaries::Status> st = manager.Status(c.product);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Current, c.version);
    EXPECT_EQ(st->Verification, c.verification);
    base::Result<ProgramPaths> paths = manager.Paths(c.product);
    ASSERT_TRUE(paths.ok()) << paths.error().message();
    // Compares whole contents, so it shows that the right member was taken from each archive and
    // written unchanged. Tailscale has to yield two programs from its one package.
    for (const std::string& name : c.programs) EXPECT_EQ(Slurp(paths->at(name)), program) << name;
    if (std::string(c.product) == kTailscale) {
      // The package and its signature came from the CDN host the package host redirected to.
      EXPECT_EQ(server->Hits(kTailscaleCDN, "/stable/tailscale_1.90.6_" + settings.Arch + ".tgz"), 1);
      // A count of exactly 1 is right because this runs before the second Update.
      EXPECT_EQ(server->Hits(kTailscaleCDN, "/stable/tailscale_1.90.6_" + settings.Arch + ".tgz.sig"), 1);
    }
    // The same release again records the check and installs nothing.
    const std::string dir_before = st->CurrentDir;
    ASSERT_FALSE(manager.Update(kBg, c.product));
    // An unchanged directory shows that no second copy was installed and switched to.
    EXPECT_EQ(manager.Status(c.product)->CurrentDir, dir_before);
  }
}

TEST(Production, SettingsNameEveryHostAndBothRoots) {
  const SourceSettings s = SourceSettings::Production();
  // Tailscale's package host answers every package with a redirect to its CDN.
  EXPECT_EQ(s.Hosts, (std::set<std::string>{"api.github.com", "github.com", "pkgs.tailscale.com", "dl.tailscale.com",
                                            "release-assets.githubusercontent.com", "objects.githubusercontent.com"}));
  EXPECT_EQ(s.RequestLimit, std::chrono::minutes(60));
  EXPECT_EQ(s.StallLimit, std::chrono::seconds(60));
  // The comparison with the reference keys runs only where that directory is provided. The order
  // matters, because Roots is one string with the first root followed by the second.
  const char* reference = std::getenv("REFERENCE_DIR");
  if (reference != nullptr && std::filesystem::exists(std::string(reference) + "/tailscale-root-1.pem")) {
    EXPECT_EQ(s.Roots, Slurp(std::string(reference) + "/tailscale-root-1.pem") +
                           Slurp(std::string(reference) + "/tailscale-root-2.pem"));
  }
  EXPECT_EQ(s.Arch, BuildArch());
  // 256 * 1024 * 1024 bytes.
  EXPECT_EQ(s.MaxBinary, 268435456);
}

TEST(Executables, ELFHeadersDecide) {
  testing_support::TempDir dir;
  Write(dir.path() + "/script", "#!/bin/sh\necho hi\n");
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. The six bytes are a valid start of an ELF file, but end long before a full header.
  Write(dir.path() + "/short", std::string("\x7f" "ELF\x01\x01", 6));
  // Used for the relocatable object and again for the cross-compiled programs, where f serves as
  // the entry point.
  Write(dir.path() + "/object.c", "int f(void) { return 1; }\n");
  // This build's own programs, C library and compiler: the machine's are of another processor
  // where the tests are built for one and run under an emulator.
  struct Own {
    const char* arch;
    const char* libc;
    const char* cc;
  } const owns[] = {
      {"amd64", "/usr/lib/x86_64-linux-gnu/libc.so.6", "cc"},
      {"arm64", "/usr/lib/aarch64-linux-gnu/libc.so.6", "aarch64-linux-gnu-gcc"},
      {"arm", "/usr/lib/arm-linux-gnueabihf/libc.so.6", "arm-linux-gnueabihf-gcc"},
  };
  // Stays null for a processor not in the list, and the assertion below then names it and ends the
  // test.
  const Own* own = nullptr;
  for (const Own& o : owns) {
    if (o.arch == BuildArch()) own = &o;
  }
  ASSERT_NE(own, nullptr) << BuildArch();
  // With -c the compiler stops before linking. The object is for the right processor but is not a
  // program, and checkELF has to refuse it on its type.
  ASSERT_TRUE(Sh(std::string(own->cc) + " -c -o " + dir.path() + "/object.o " + dir.path() + "/object.c"));
  const std::string program = testing_support::TrueProgram();
  // Always differs from the build's own architecture, so the same program serves as the mismatch.
  const std::string other = BuildArch() == "arm" ? "amd64" : "arm";
  struct Case {
    std::string arch;
    std::string path;
    base::Error want;
  } cases[] = {
      {BuildArch(), program, base::OK()},
      {BuildArch(), own->libc, base::OK()},  // a shared object
      {other, program, ErrWrongArchitecture},
      {BuildArch() == "arm64" ? "amd64" : "arm64", program, ErrWrongArchitecture},
      {BuildArch(), dir.path() + "/object.o", ErrWrongArchitecture},  // relocatable
      {BuildArch(), dir.path() + "/script", ErrNotExecutable},
      {BuildArch(), dir.path() + "/short", ErrNotExecutable},
      {BuildArch(), dir.path() + "/missing", ErrNotExecutable},
      {"mips", program, ErrUnsupportedArchitecture},
  };
  for (const Case& c : cases) {
    // A C library may lie elsewhere on some systems, so a case whose file is absent is skipped.
    // Cases that want ErrNotExecutable still run, because a missing file is one of them.
    if (!std::filesystem::exists(c.path) && c.want != ErrNotExecutable) continue;
    EXPECT_EQ(checkELF(c.arch, c.path), c.want) << c.arch << " " << c.path;
  }
  // Programs from Debian's cross compilers, where they are installed.
  for (const auto& [compiler, arch] : {std::pair{"arm-linux-gnueabihf-gcc", "arm"}, std::pair{"aarch64-linux-gnu-gcc", "arm64"}}) {
    // Cross compilers are optional, and one that is not installed is passed over rather than
    // counted as a failure.
    if (!Sh(std::string("command -v ") + compiler + " >/dev/null 2>&1")) continue;
    const std::string out = dir.path() + "/" + arch;
    // With -nostdlib and f as the entry point, linking needs no C library for the target. The
    // result is never run here, just handed to checkELF.
    ASSERT_TRUE(Sh(std::string(compiler) + " -o " + out + " " + dir.path() + "/object.c -nostdlib -e f 2>/dev/null"));
    EXPECT_FALSE(checkELF(arch, out)) << compiler;
    EXPECT_EQ(checkELF("amd64", out), ErrWrongArchitecture) << compiler;
  }
}

}  // namespace
}  // namespace binaries
