/*
 * Checks the login URL rules, the origin rules, the output grammar and the diagnostic phrases with
 * tables of inputs and expected results. The URL and origin tables call the pure functions
 * directly, while the grammar table drives a real parser and counts its callbacks. The last test
 * covers single lines first and then the one case where an earlier diagnosis must survive later
 * text.
 */
#include "provider/netbird_login.h"

#include <gtest/gtest.h>

namespace provider {
namespace {

// One origin without a port and one with, so the cases can show that the port takes part in the
// match.
const std::vector<std::string> kOrigins = {"https://id.example.com", "https://sso.example.com:8443"};

TEST(NetBirdLoginURL, Rules) {
  struct Case {
    // `code` is what the client printed beside the URL; rows whose query carries its own code show
    // which of the two is returned.
    std::string url, code;
    // An empty string differs from nullptr: it means the URL is accepted with no code, as for the
    // "sso.example.com" row.
    const char* want_code;  // nullptr: refused
    // Rows that expect a refusal name an error only when it is not this default, which is when the
    // URL is well formed but its origin is not listed.
    const char* error = "login_url_rejected";
  } cases[] = {
      {"https://login.netbird.io/activate?user_code=PGMX-CJCT", "", "PGMX-CJCT"},
      {"https://login.netbird.io/activate?user_code=PGMX-CJCT", "ABCD-EFGH", "PGMX-CJCT"},  // the URL's code wins
      {"https://login.netbird.io/activate?login_hint=alice%40example.com&user_code=PGMX-CJCT", "", "PGMX-CJCT"},
      {"https://login.netbird.io/activate?user_code=PGMX-CJCT&login_hint=alice%40example.com", "", "PGMX-CJCT"},
      {"https://login.netbird.io/activate?login_hint=alice&user_code=PGMX-CJCT", "", nullptr},
      {"https://login.netbird.io/activate?login_hint=a%40b.c&login_hint=a%40b.c&user_code=PGMX-CJCT", "", nullptr},
      {"https://login.netbird.io/activate?user_code=PGMX-CJCT&x=1", "", nullptr},
      {"https://login.netbird.io/activate?user_code=pgmx-cjct", "", nullptr},
      {"https://login.netbird.io/activate", "ABCD-EFGH", "ABCD-EFGH"},
      {"https://login.netbird.io/activate", "", nullptr},
      {"https://login.netbird.io/other", "ABCD-EFGH", nullptr},
      {"https://app.netbird.io/x", "", nullptr},
      {"https://evil.netbird.io.example.com/x", "", nullptr},
      {"http://login.netbird.io/activate?user_code=PGMX-CJCT", "", nullptr},
      {"https://id.example.com/device?code=1", "ABCD-EFGH", "ABCD-EFGH"},
      {"https://sso.example.com:8443/device", "", ""},
      {"https://id.example.com:8443/device", "", nullptr, "login_origin_required"},  // only the port differs
      {"https://other.example.com/device", "", nullptr, "login_origin_required"},
      {"https://id.example.com/dev%69ce", "", nullptr},
      {"https://id.example.com/a/../b", "", nullptr},
      {"https://id.example.com/./b", "", nullptr},
      {"https://user@id.example.com/device", "", nullptr},
      {"https://id.example.com/device#x", "", nullptr},
      {"https://id.example.com/dev ice", "", nullptr},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    base::Result<NetBirdChallenge> got = netbirdLoginURL(c.url, c.code, kOrigins);
    if (c.want_code == nullptr) {
      // The code is compared as well as the refusal, so a URL turned down by the wrong rule still
      // fails the test.
      EXPECT_EQ(base::ErrorCode(got.error()), c.error) << c.url;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference the result and need it to
    // hold a challenge.
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
    // The URL must come back exactly as given, with nothing normalised or decoded.
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->code, c.want_code) << c.url;
  }
}

TEST(NetBirdLoginURL, Origins) {
  // A port is optional, and a host name without dots is accepted.
  for (const char* good : {"https://id.example.com", "https://id.example.com:8443", "https://localhost"}) {
    EXPECT_TRUE(netbirdOrigin(good)) << good;
  }
  // Most entries differ from a good origin in one detail: a trailing "/", "?" or "#", the scheme,
  // a user, or an upper-case host. Ports 0 and 65536 lie just outside the range 1 to 65535.
  for (const char* bad : {"https://id.example.com/", "https://id.example.com?", "https://id.example.com#",
                          "http://id.example.com", "https://id.example.com:0", "https://id.example.com:65536",
                          "https://user@id.example.com", "https://ID.example.com", ""}) {
    EXPECT_FALSE(netbirdOrigin(bad)) << bad;
  }
}

// What the parser makes of whole outputs of `netbird up`.
TEST(NetBirdLoginParser, Grammar) {
  struct Case {
    const char* name;
    std::string output;
    // `error` and `diagnostic` are independent: the "sso" row sets a diagnosis without failing the
    // parser, and "refused URL" fails it without a diagnosis.
    std::string url, code, error, diagnostic;
  } cases[] = {
      {"hosted", "Use this URL to log in:\n\nhttps://login.netbird.io/activate?user_code=PGMX-CJCT \n\n",
       "https://login.netbird.io/activate?user_code=PGMX-CJCT", "PGMX-CJCT", "", ""},
      {"code phrase",
       "Use this URL to log in:\n\nhttps://login.netbird.io/activate and enter the code ABCD-EFGH to authenticate.\n",
       "https://login.netbird.io/activate", "ABCD-EFGH", "", ""},
      {"chatter first", "Please wait\nUse this URL to log in:\n\nhttps://login.netbird.io/activate?user_code=PGMX-CJCT\n",
       "https://login.netbird.io/activate?user_code=PGMX-CJCT", "PGMX-CJCT", "", ""},
      {"second marker", "Use this URL to log in:\nUse this URL to log in:\n", "", "", "login_output_invalid", ""},
      {"marker with more", "Use this URL to log in: now\n", "", "", "login_output_invalid", ""},
      {"second URL",
       "Use this URL to log in:\nhttps://login.netbird.io/activate?user_code=PGMX-CJCT\nhttps://other.example.com/\n",
       "https://login.netbird.io/activate?user_code=PGMX-CJCT", "PGMX-CJCT", "login_output_invalid", ""},
      {"second URL on an error line",
       "Use this URL to log in:\nhttps://login.netbird.io/activate?user_code=PGMX-CJCT\nError: see https://x.example.com\n",
       "https://login.netbird.io/activate?user_code=PGMX-CJCT", "PGMX-CJCT", "", ""},
      {"refused URL", "Use this URL to log in:\nhttps://evil.example.com/x\n", "", "", "login_origin_required", ""},
      {"diagnostics, the last wins",
       "Error: rpc error: code = PermissionDenied desc = no\nError: dial tcp: Connection Refused\n", "", "", "",
       "control_unreachable"},
      {"sso", "Error: SSO login is not supported\n", "", "", "", "sso_not_supported"},
      {"unterminated tail waits", "Use this URL to log in:\nhttps://login.netbird.io/activate?user_code=PGMX", "", "", "",
       ""},
      {"too much", std::string(65537, 'x'), "", "", "login_output_invalid", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the parser, whose callbacks hold references to both counters.
    int challenges = 0, errors = 0;
    // The origin list is empty, so a self-hosted URL ends in "login_origin_required", as the
    // "refused URL" row expects.
    netbirdLoginParser parser({}, [&](const NetBirdChallenge&) { ++challenges; }, [&] { ++errors; });
    // Byte by byte: lines may arrive in any pieces.
    if (c.output.size() < 1000) {
      // The returned errors are ignored because the first one is sticky and is read from err()
      // below.
      for (char ch : c.output) (void)parser.Write(std::string_view(&ch, 1));
    } else {
      (void)parser.Write(c.output);
    }
    // An accepted challenge outlives a later error: the "second URL" row expects both the first
    // URL and "login_output_invalid". The row with the unterminated line expects no URL, since a
    // line counts only once its newline arrives.
    EXPECT_EQ(parser.challenge().url, c.url);
    EXPECT_EQ(parser.challenge().code, c.code);
    EXPECT_EQ(base::ErrorCode(parser.err()), c.error);
    EXPECT_EQ(parser.diagnostic(), c.diagnostic);
    // One call even when an error follows the challenge, and none when no URL was accepted.
    EXPECT_EQ(challenges, c.url.empty() ? 0 : 1);
    EXPECT_EQ(errors > 0, !c.error.empty());
  }
}

TEST(NetBirdLoginParser, DiagnosticsOfTheRealClient) {
  // Lines as NetBird's clients print them; each names its code.
  struct Case {
    std::string line, code;
  } cases[] = {
      {"Error: daemon up failed: login backoff cycle failed: rpc error: code = Internal desc = no SSO provider returned "
       "from management. Please proceed with setting up this device using setup keys",
       "sso_not_supported"},
      {"Error: getting device authorization flow info failed with error: rpc error: code = NotFound desc = the "
       "management server does not support SSO providers",
       "sso_not_supported"},
      {"Error: daemon up failed: login backoff cycle failed: context deadline exceeded", "control_unreachable"},
      {"Error: login failed: rpc error: code = DeadlineExceeded desc = context deadline exceeded", "control_unreachable"},
      {"Error: unknown flag: --allow-remote-jobs", "client_unsupported"},
      {"Error: unknown flag: --disable-ipv6", "client_unsupported"},
      {"Error: unknown shorthand flag: 'x' in -x", "client_unsupported"},
      {"Error: rpc error: code = Unavailable desc = connection error", "control_unreachable"},
      {"Error: rpc error: code = PermissionDenied desc = no", "login_denied"},
      {"Connected", ""},
  };
  // "Connected" expects an empty code, which guards against phrases so broad that they match
  // ordinary output.
  for (const Case& c : cases) EXPECT_EQ(netbirdDiagnostic(c.line), c.code) << c.line;

  // Once an unknown flag is named, the usage text after it does not change the diagnosis.
  netbirdLoginParser parser({}, nullptr, nullptr);
  (void)parser.Write("Error: unknown flag: --disable-ipv6\nUsage:\n  netbird up [flags]\n      --management-url string   "
                     "Management Service URL (unavailable peers are skipped)\n");
  // The usage text contains "unavailable", which by itself would give "control_unreachable". There
  // is no marker in this output, so its lines are only diagnosed and never read as a challenge.
  // The parser also has no callbacks here, which it must tolerate.
  EXPECT_EQ(parser.diagnostic(), "client_unsupported");
}

}  // namespace
}  // namespace provider
