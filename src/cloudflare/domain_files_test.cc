// The named-domain files: the sign-in certificate, the credentials, the saved domain, the
// tunnel's configuration and the sign-in URL.
#include "cloudflare/domain_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "connector/private_file.h"
#include "testing/unix_http.h"

namespace cloudflare {
namespace {

namespace fs = std::filesystem;

// The zone and account ids differ, so a mix-up of the two fields would show.
const std::string kZone = "0123456789abcdef0123456789abcdef";
const std::string kAccount = "fedcba9876543210fedcba9876543210";
const std::string kID = "6c2d6e0a-1b2c-4d3e-8f90-abcdef012345";

// Builds a PEM block by hand, so a test can choose both its type and its content. The base64 is
// cut into lines of 64 characters: 100 of them give one line of 64 and one of 36.
std::string Block(const std::string& type, const std::string& content) {
  std::string body = base::EncodeBase64(content), out = "-----BEGIN " + type + "-----\n";
  for (size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

// With its defaults this is a certificate that readCert accepts; a test changes one argument to
// break one rule.
std::string CertJSON(const std::string& zone = kZone, const std::string& endpoint = "") {
  return R"({"zoneID":")" + zone + R"(","accountID":")" + kAccount + R"(","apiToken":"tok-123","endpoint":")" +
         endpoint + R"("})";
}

// The mode is set after writing because a new file's mode depends on the umask, and an existing
// file keeps the one it had.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// First shows that the good certificate is read, then that single departures from it are refused.
// Without the first part, the refusals could have some other cause.
TEST(DomainFiles, Certificate) {
  testing_support::TempDir dir;
  const std::string good = Block(kCertBlockType, CertJSON());
  const std::string path = dir.path() + "/cert.pem";
  WriteFile(path, good, 0600);
  auto c = readCert(path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->zoneID, kZone);
  EXPECT_EQ(c->accountID, kAccount);
  EXPECT_EQ(c->apiToken, "tok-123");

  // A case differs from the good file in its text or its mode. "too large" adds 16,384 line breaks
  // to a good block, so the size alone exceeds the limit.
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
  } cases[] = {
      {"readable by others", good, 0644},
      {"owner may execute", good, 0700},
      {"two blocks", good + good, 0600},
      {"another block type", Block("CERTIFICATE", CertJSON()), 0600},
      {"a token and another block", good + Block("PRIVATE KEY", "x"), 0600},
      {"an endpoint", Block(kCertBlockType, CertJSON(kZone, "fed")), 0600},
      {"a bad zone id", Block(kCertBlockType, CertJSON(std::string(32, 'G'))), 0600},
      {"upper-case zone id", Block(kCertBlockType, CertJSON("0123456789ABCDEF0123456789ABCDEF")), 0600},
      {"no token", Block(kCertBlockType, R"({"zoneID":")" + kZone + R"(","accountID":")" + kAccount + R"("})"), 0600},
      {"not JSON", Block(kCertBlockType, "zone"), 0600},
      {"no block", "hello\n", 0600},
      {"a broken block", "-----BEGIN ARGO TUNNEL TOKEN-----\n!!!\n-----END ARGO TUNNEL TOKEN-----\n", 0600},
      {"too large", good + std::string(16384, '\n'), 0600},
  };
  // The cases share one path; WriteFile replaces both text and mode, so no case depends on the one
  // before.
  for (const Case& k : cases) {
    WriteFile(path, k.text, k.mode);
    EXPECT_FALSE(readCert(path).ok()) << k.name;
  }

  // A link to a good certificate, another owner, a directory, nothing.
  WriteFile(dir.path() + "/real.pem", good, 0600);
  // The link cannot be created while a file of that name is there.
  fs::remove(path);
  fs::create_symlink(dir.path() + "/real.pem", path);
  EXPECT_FALSE(readCert(path).ok()) << "symbolic link";
  // Giving a file to another user needs root, so without that privilege the test stops here. Run
  // as root, the file can still be opened in spite of its mode, and it is the owner check that
  // refuses it.
  ASSERT_EQ(::chown((dir.path() + "/real.pem").c_str(), 65534, 65534), 0);
  // Reads the file itself and not the link, so the link cannot be the reason for the refusal.
  EXPECT_FALSE(readCert(dir.path() + "/real.pem").ok()) << "another owner";
  EXPECT_FALSE(readCert(dir.path()).ok()) << "a directory";
  EXPECT_FALSE(readCert(dir.path() + "/none.pem").ok()) << "missing";
  // The message is the same whatever went wrong.
  EXPECT_EQ(readCert(dir.path()).error().message(), "the Cloudflare sign-in certificate is not usable");
}

// Adds just the braces, so a case controls the members exactly, even when they are invalid.
std::string Creds(const std::string& members) { return "{" + members + "}"; }

TEST(DomainFiles, Credentials) {
  // 32 bytes become 44 base64 characters, the last of them one "=".
  const std::string secret = base::EncodeBase64(std::string(32, '\x11'));
  // Ends inside the open value of TunnelSecret: a case adds the secret, the closing quote and
  // whatever members follow.
  const std::string base = R"("AccountTag":")" + kAccount + R"(","TunnelID":")" + kID + R"(","TunnelSecret":")";
  // The line break after the object must be accepted, as must an empty endpoint.
  auto parsed = parseCredentials(Creds(base + secret + R"(","TunnelName":"corvane-nas-01020304","Endpoint":"")") + "\n");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->accountTag, kAccount);
  EXPECT_EQ(parsed->tunnelID, kID);
  EXPECT_EQ(parsed->secret, secret);
  // The canonical form drops the tunnel's name and the endpoint.
  EXPECT_EQ(canonicalCredentials(*parsed),
            R"({"AccountTag":")" + kAccount + R"(","TunnelID":")" + kID + R"(","TunnelSecret":")" + secret + R"("})");

  std::string stray = secret;  // the same bytes with set unused bits in the last character
  // 32 bytes are ten groups of three and two bytes over, which take three characters and one "=".
  // The third of these has two unused low bits. "R" stands for 17, or 010001, so these bits are 01
  // and not 00.
  stray[stray.size() - 2] = 'R';
  // The lenient decoder takes this text, so its refusal below is the work of the strict one.
  ASSERT_TRUE(base::DecodeBase64(stray));
  // The sizes sit just past their limits: 31 and 33 bytes around the secret's 32, and a name of
  // 257 against 256. "too long" is padded with 4,000 spaces, which are allowed after the object,
  // so just the total length is wrong.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"an unknown key", Creds(base + secret + R"(","Extra":"x")")},
      {"a repeated key", Creds(base + secret + R"(","TunnelID":")" + kID + "\"")},
      {"a number", Creds(base + secret + R"(","TunnelName":1)")},
      {"a null", Creds(base + secret + R"(","Endpoint":null)")},
      {"a nested object", Creds(base + secret + R"(","TunnelName":{})")},
      {"a 31-byte secret", Creds(base + base::EncodeBase64(std::string(31, 'x')) + "\"")},
      {"a 33-byte secret", Creds(base + base::EncodeBase64(std::string(33, 'x')) + "\"")},
      {"an unpadded secret", Creds(base + secret.substr(0, secret.size() - 1) + "\"")},
      {"stray bits", Creds(base + stray + "\"")},
      {"no secret", Creds(R"("AccountTag":")" + kAccount + R"(","TunnelID":")" + kID + "\"")},
      {"the zero tunnel",
       Creds(R"("AccountTag":")" + kAccount + R"(","TunnelID":"00000000-0000-0000-0000-000000000000","TunnelSecret":")" +
             secret + "\"")},
      {"an upper-case account",
       Creds(R"("AccountTag":"FEDCBA9876543210FEDCBA9876543210","TunnelID":")" + kID + R"(","TunnelSecret":")" + secret +
             "\"")},
      {"an endpoint", Creds(base + secret + R"(","Endpoint":"fed")")},
      {"a long name", Creds(base + secret + R"(","TunnelName":")" + std::string(257, 'n') + "\"")},
      {"trailing data", Creds(base + secret + "\"") + " {}"},
      {"a list", "[" + Creds(base + secret + "\"") + "]"},
      {"a string", "\"x\""},
      {"empty", ""},
      {"too long", Creds(base + secret + R"(","TunnelName":")" + std::string(100, 'n') + "\"") + std::string(4000, ' ')},
  };
  for (const Case& c : cases) {
    auto r = parseCredentials(c.text);
    EXPECT_FALSE(r.ok()) << c.name;
    // The message is read when there is an error, so a case wrongly accepted fails once and the
    // loop goes on.
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "invalid tunnel credentials JSON") << c.name;
    }
  }
}

TEST(DomainFiles, SavedDomain) {
  testing_support::TempDir dir;
  const std::string domain = dir.path() + "/domain";
  // The folder does not exist yet; that counts as no saved domain, not as a different failure.
  EXPECT_EQ(base::ErrorCode(loadDomain(domain).error()), "cloudflare_no_saved_domain");

  credentials first{kAccount, kID, base::EncodeBase64(std::string(32, 'a'))};
  // saveDomain returns an error, so false means that it worked.
  ASSERT_FALSE(saveDomain(domain, first, "nas.example.net"));
  EXPECT_EQ(fs::status(domain).permissions(), fs::perms::owner_all);
  auto saved = loadDomain(domain);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->hostname, "nas.example.net");
  EXPECT_EQ(saved->tunnelID, kID);

  // A setup killed between its two writes leaves the new tunnel's credentials beside the old
  // domain: that pair is no saved domain.
  const pid_t child = ::fork();
  // The child ends in SIGKILL from inside the hook, after the credentials are written and before
  // "domain.json". It reaches _exit only if the hook did not kill it.
  if (child == 0) {
    credentials second{kAccount, "11111111-2222-4333-8444-555555555555", first.secret};
    (void)saveDomain(domain, second, "files.example.net", [] { ::raise(SIGKILL); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Proves that the child died from the signal. A normal exit would mean that the save was not cut
  // short.
  ASSERT_TRUE(WIFSIGNALED(status));
  // "domain.json" still names the first tunnel while the credentials name the second, so the ids
  // do not match.
  EXPECT_EQ(base::ErrorCode(loadDomain(domain).error()), "cloudflare_no_saved_domain");

  // Other broken states.
  ASSERT_FALSE(saveDomain(domain, first, "nas.example.net"));
  // Overwrites one file directly. The id still matches the credentials, so the host name is the
  // one thing wrong.
  ASSERT_FALSE(connector::WritePrivate(domain + "/domain.json", R"({"hostname":"nas.trycloudflare.com","tunnelId":")" +
                                                                       kID + "\"}"));
  EXPECT_FALSE(loadDomain(domain).ok()) << "a quick-tunnel host";
  ASSERT_FALSE(saveDomain(domain, first, "nas.example.net"));
  // "domain.json" stays valid, which shows that it is not enough on its own.
  fs::remove(domain + "/credentials.json");
  EXPECT_FALSE(loadDomain(domain).ok()) << "no credentials";
}

TEST(DomainFiles, ConfigQuotesLikeGo) {
  // Compares the whole text, so the order of the rules and the indentation are fixed too.
  EXPECT_EQ(configYAML(kID, "/var/connect/cloudflare/domain/credentials.json", "nas.example.net", 5000),
            "tunnel: \"" + kID + "\"\n" +
                "credentials-file: \"/var/connect/cloudflare/domain/credentials.json\"\n"
                "ingress:\n"
                "  - hostname: \"nas.example.net\"\n"
                "    service: \"http://127.0.0.1:5000\"\n"
                "  - service: http_status:404\n");
  // Has a quote, a backslash, a line break and a control byte in one path. They must come out as
  // \", \\, \n and \x01, all on one line.
  const std::string odd = configYAML(kID, "/a \"b\"\\c\n\x01", "h", 1);
  EXPECT_NE(odd.find(R"(credentials-file: "/a \"b\"\\c\n\x01")"), std::string::npos) << odd;
}

// The refused lines mostly change one part of a good URL: scheme, host, user, port, path or
// callback.
TEST(DomainFiles, LoginURL) {
  const std::string good =
      "https://dash.cloudflare.com/argotunnel?aud=&callback=https%3A%2F%2Flogin.cloudflareaccess.org%2FAbC_-xyz";
  // The callback is percent-encoded as a query value, where %3A%2F%2F stands for "://", so it must
  // be decoded before it can be checked as a URL.
  struct Case {
    std::string line;
    bool found;
  } cases[] = {
      {good, true},
      {"  " + good + " \r", true},
      {"http://dash.cloudflare.com/argotunnel?callback=https%3A%2F%2Flogin.cloudflareaccess.org%2Fx", false},
      {"https://dash.cloudflare.com.evil.net/argotunnel?callback=https%3A%2F%2Flogin.cloudflareaccess.org%2Fx", false},
      {"https://user@dash.cloudflare.com/argotunnel?callback=https%3A%2F%2Flogin.cloudflareaccess.org%2Fx", false},
      {"https://dash.cloudflare.com:8443/argotunnel?callback=https%3A%2F%2Flogin.cloudflareaccess.org%2Fx", false},
      {"https://dash.cloudflare.com/argotunnel/x?callback=https%3A%2F%2Flogin.cloudflareaccess.org%2Fx", false},
      {"https://dash.cloudflare.com/argotunnel?aud=", false},
      {"https://dash.cloudflare.com/argotunnel?callback=https%3A%2F%2Fevil.net%2Fx", false},
      {"https://dash.cloudflare.com/argotunnel?callback=http%3A%2F%2Flogin.cloudflareaccess.org%2Fx", false},
      {"https://dash.cloudflare.com/argotunnel?callback=https%3A%2F%2Fu%40login.cloudflareaccess.org%2Fx", false},
      // The first callback counts.
      {"https://dash.cloudflare.com/argotunnel?callback=https%3A%2F%2Fevil.net%2F&callback=https%3A%2F%2F"
       "login.cloudflareaccess.org%2Fx",
       false},
      {"Please open the following URL: " + good, false},
      {"", false},
  };
  // An empty answer means that no sign-in URL was found; the line is printed to identify a failing
  // case.
  for (const Case& c : cases) EXPECT_EQ(!loginURLFromOutput(c.line).empty(), c.found) << c.line;
  // The URL comes back unchanged but for the trimmed white space, with its empty "aud" and its
  // encoded callback.
  EXPECT_EQ(loginURLFromOutput(" " + good + "\n"), good);
}

}  // namespace
}  // namespace cloudflare
