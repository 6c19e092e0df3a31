/*
 * Runs tables of links, origins and serve reports through the checks and compares the results. For
 * links, a row that passes must come back unchanged and a refused one must come back empty, so the
 * tests also catch a check that rewrites its input. Serve reports are JSON text put together by a
 * small helper and judged against one shared pair of mappings. No daemon, client program or
 * network takes part.
 */
#include "provider/tailscale_checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace provider {
namespace {

// Each row goes through both functions, because trustedTailscaleURL hands over to safeLoginURL
// when the server is empty. The rows with 128 and 129 letters mark the longest last part that the
// pattern takes.
TEST(TailscaleURLs, LoginLinksWithoutALoginServer) {
  struct Case {
    std::string url;
    bool trusted;
  } cases[] = {
      {"https://login.tailscale.com/a/17bceb7b0129ba", true},
      {"https://login.tailscale.com/a/" + std::string(128, 'a'), true},
      {"https://login.tailscale.com/a/" + std::string(129, 'a'), false},
      {"https://login.example.com/a/17bceb7b0129ba", false},
      {"http://login.tailscale.com/a/17bceb7b0129ba", false},
      {"https://login.tailscale.com/a/17bc/x", false},
      {"https://login.tailscale.com/a/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trustedTailscaleURL(c.url, "", ""), c.trusted ? c.url : "") << c.url;
    EXPECT_EQ(safeLoginURL(c.url), c.trusted ? c.url : "") << c.url;
  }
}

TEST(TailscaleURLs, LoginLinksOfAHeadscaleServer) {
  const std::string server = "https://hs.example.com";
  struct Case {
    std::string url;
    std::string origin;
    bool trusted;
  } cases[] = {
      {"https://hs.example.com/register/abc/def", "", true},
      {"https://hs.example.com/register/abc?x=1", "", true},
      {"https://login.example.net/a/b", "https://login.example.net", true},
      {"https://hs.example.com/register/abc", "https://login.example.net", false},  // the origin decides
      {"https://hs.example.com/register%2fabc", "", false},
      {"https://hs.example.com/register%2Fabc", "", false},
      {"https://hs.example.com/register/../admin", "", false},
      {"https://hs.example.com/./register", "", false},
      {"https://hs.example.com/register/%0d", "", false},
      {"https://hs.example.com/register/%7f", "", false},
      {"http://hs.example.com/register/abc", "", false},
      {"HTTPS://hs.example.com/register/abc", "", false},
      {"https://hs.example.com:443/register/abc", "", false},  // the port is part of the origin
      {"https://user@hs.example.com/register/abc", "", false},
      {"https://hs.example.com/register/abc#x", "", false},
      {"https://hs.example.com.evil.net/register", "", false},
      {"https://hs.example.com/reg ister", "", false},
      {"https://hs.example.com/reg\\ister", "", false},
      {"https://hs.example.com/" + std::string(8200, 'a'), "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trustedTailscaleURL(c.url, server, c.origin), c.trusted ? c.url : "") << c.url << " / " << c.origin;
  }
  // A port is accepted when the server is written with the same one. In the second check the link
  // does begin with the server's text, but a host of one label fails exactOrigin, so nothing can
  // match it.
  EXPECT_EQ(trustedTailscaleURL("https://hs.example.com:8443/r", "https://hs.example.com:8443", ""),
            "https://hs.example.com:8443/r");
  EXPECT_EQ(trustedTailscaleURL("https://hs/r", "https://hs", ""), "");  // an untrusted server origin
}

// Only acceptance is compared here, not the returned text. The ports 65535 and 65536 sit on either
// side of the upper limit, and the long name makes 2,112 characters where 2,048 are allowed.
TEST(TailscaleURLs, ExactOrigins) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"https://hs.example.com", true},
      {"https://hs.example.com:8443", true},
      {"https://hs.example.com:65535", true},
      {"https://hs.example.com/", false},
      {"https://hs.example.com/path", false},
      {"https://hs.example.com?x=1", false},
      {"https://hs.example.com#x", false},
      {"https://hs.example.com:0", false},
      {"https://hs.example.com:65536", false},
      {"https://hs.example.com:", false},
      {"https://hs.example.com.", false},
      {"https://localhost", false},
      {"https://HS.example.com", false},
      {"HTTPS://hs.example.com", false},
      {"http://hs.example.com", false},
      {"https://user@hs.example.com", false},
      {"https://hs.exa%6dple.com", false},
      {"https://" + std::string(2100, 'a') + ".com", false},
      {"https://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(exactOrigin(c.text).ok(), c.ok) << c.text;
}

// The order is local port, protocol, public port: 443 leads to the HTTP service on 5000, and 8443
// to the HTTPS service on 5001. The expected `serving` values below depend on there being two
// mappings.
const std::vector<connector::PortMapping> kMappings = {{5000, "http", 443}, {5001, "https", 8443}};

// Builds a configuration with one TCP port and one handler at "/". `flag` is the key set to true
// for the port, "HTTPS" or "HTTP". `allow` is pasted in as raw JSON before the last brace, so it
// must start with its own comma.
std::string Serve(int port, const std::string& flag, const std::string& proxy, const std::string& allow = "") {
  const std::string key = "node.ts.net:" + std::to_string(port);
  return R"({"TCP":{")" + std::to_string(port) + R"(":{")" + flag + R"(":true}},"Web":{")" + key +
         R"(":{"Handlers":{"/":{"Proxy":")" + proxy + R"("}}}})" + allow + "}";
}

// Separates a wrong report from an incomplete one: a deviation makes the result an error, while a
// missing port only leaves `serving` false. That is why "one of two", "top level" and "empty" are
// accepted. In "web key of another node" port 443 itself is right, and only the final walk over
// the leftover keys refuses `other:443`.
TEST(TailscaleServe, TheConfigurationMustSayExactlyWhatWasAsked) {
  const std::string http443 = Serve(443, "HTTPS", "http://127.0.0.1:5000");
  const std::string https8443 = Serve(8443, "HTTPS", "https+insecure://127.0.0.1:5001");
  // Two foreground sessions with one port each, so the check has to add them up before it finds
  // both mappings served.
  const std::string both = R"({"Foreground":{"a1":)" + http443 + R"(,"b2":)" + https8443 + "}}";
  struct Case {
    const char* name;
    std::string output;
    bool funnel = false;
    // Passed on as the wanted scheme: the same plain HTTP report is refused with false and
    // accepted with true.
    bool http = false;
    bool ok = true;
    // Compared only when `ok` is true; refused rows leave it at its default.
    bool serving = false;
  } cases[] = {
      {"both in foreground", both, false, false, true, true},
      {"one of two", R"({"Foreground":{"a1":)" + http443 + "}}", false, false, true, false},
      {"top level", http443, false, false, true, false},
      {"empty", "{}", false, false, true, false},
      {"unknown keys", R"({"Services":{},"Foreground":{"a1":)" + http443 + R"(,"b2":)" + https8443 + "}}", false, false,
       true, true},
      {"extra port", R"({"Foreground":{"a1":)" + Serve(80, "HTTPS", "http://127.0.0.1:5000") + "}}", false, false, false},
      {"served twice", R"({"Foreground":{"a1":)" + http443 + R"(,"b2":)" + http443 + "}}", false, false, false},
      {"handler at /api", R"({"TCP":{"443":{"HTTPS":true}},"Web":{"node.ts.net:443":{"Handlers":{"/api":{"Proxy":"http://127.0.0.1:5000"}}}}})",
       false, false, false},
      {"other target", Serve(443, "HTTPS", "http://127.0.0.1:5002"), false, false, false},
      // An HTTPS service is proxied without verifying its certificate, which cannot name 127.0.0.1.
      {"https service verified", R"({"Foreground":{"a1":)" + http443 + R"(,"b2":)" +
                                     Serve(8443, "HTTPS", "https://127.0.0.1:5001") + "}}",
       false, false, false},
      {"plain HTTP when HTTPS was asked", Serve(443, "HTTP", "http://127.0.0.1:5000"), false, false, false},
      {"plain HTTP mode", Serve(443, "HTTP", "http://127.0.0.1:5000"), false, true, true},
      {"funnel allowed while off", Serve(443, "HTTPS", "http://127.0.0.1:5000", R"(,"AllowFunnel":{"node.ts.net:443":true})"),
       false, false, false},
      {"funnel missing while on", http443, true, false, false},
      {"web key of another node", R"({"TCP":{"443":{"HTTPS":true}},"Web":{"node.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:5000"}}},"other:443":{}}})",
       false, false, false},
      {"nested foreground", R"({"Foreground":{"a1":{"Foreground":{"x":{}}}}})", false, false, false},
      {"tcp forward", R"({"TCP":{"443":{"HTTPS":true,"TCPForward":"127.0.0.1:22"}},"Web":{"node.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:5000"}}}}})",
       false, false, false},
      {"not JSON", "serving", false, false, false},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure, since the assertions below do not print which report they
    // judged.
    SCOPED_TRACE(c.name);
    base::Result<ServeMode> mode = checkServeMode(c.output, "node.ts.net", kMappings, c.funnel, c.http);
    // Must be an ASSERT: it leaves the test before `mode->serving` is read from a result that
    // holds an error. The rows after a failed one are then not run.
    ASSERT_EQ(mode.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(mode->serving, c.serving);
    }
  }
  const std::string funnel = R"({"Foreground":{"a1":)" +
                             Serve(443, "HTTPS", "http://127.0.0.1:5000", R"(,"AllowFunnel":{"node.ts.net:443":true})") +
                             "}}";
  // Passes only the first mapping, so one port served of one wanted gives `serving` true. With
  // both mappings `serving` would be false, and `funnel` with it, as it is reported only when
  // nothing is missing.
  base::Result<ServeMode> on = checkServeMode(funnel, "node.ts.net", {kMappings[0]}, true, false);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(on->serving && on->funnel);
}

// With a login server, the server and the origin are both allowed, and Tailscale's own host no
// longer is. The row with port 8443 fails because the character after the matched origin is ':'
// and not '/'. The long query takes its link over 2,048 characters.
TEST(TailscaleURLs, FeatureLinksFromServe) {
  const std::string headscale = "https://hs.example.net";
  struct Case {
    // An empty `server` selects Tailscale's own login host; `origin` is then not looked at.
    std::string url, server, origin;
    bool ok;
  } cases[] = {
      {"https://login.tailscale.com/f/serve?node=nAbC123CNTRL", "", "", true},
      {"https://login.tailscale.com/f/../admin", "", "", false},
      {"https://login.tailscale.com/f%2fserve", "", "", false},
      {"https://login.tailscale.com/f/funnel?node=nAbC123CNTRL", "", "", true},
      {"https://login.tailscale.com/admin/dns", "", "", true},
      {"https://login.tailscale.com", "", "", false},  // no path
      {"https://login.tailscale.com.evil.example/f/serve", "", "", false},
      {"https://evil.example/f/serve?node=n1", "", "", false},
      {"http://login.tailscale.com/f/serve", "", "", false},
      {"https://user@login.tailscale.com/f/serve", "", "", false},
      {"https://login.tailscale.com/f/serve#x", "", "", false},
      {"https://login.tailscale.com/f/serve?node=" + std::string(2100, 'a'), "", "", false},
      {"https://login.tailscale.com/f/ser\\ve", "", "", false},
      {headscale + "/f/serve?node=1", headscale, "", true},
      {"https://login.tailscale.com/f/serve?node=1", headscale, "", false},  // not the chosen server's
      {"https://login.example.net/f/funnel", headscale, "https://login.example.net", true},
      {"https://login.example.net:8443/f/funnel", headscale, "https://login.example.net", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tailscaleFeatureURL(c.url, c.server, c.origin), c.ok ? c.url : "") << c.url;
  }
}

// The public ports 443 and 8443 must not show up in the targets, which are built from the protocol
// and the local port alone.
TEST(TailscaleServe, TargetsByProtocol) {
  EXPECT_EQ(serveTarget({5000, "http", 443}), "http://127.0.0.1:5000");
  EXPECT_EQ(serveTarget({5001, "https", 8443}), "https+insecure://127.0.0.1:5001");
}

}  // namespace
}  // namespace provider
