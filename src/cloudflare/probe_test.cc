// The DSM probe against an HTTPS test server with a test authority, a closed port, and a name
// that cannot resolve inside a network namespace with only loopback.
#include "cloudflare/probe.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cloudflare/tunnel.h"
#include "connector/errors.h"
#include "httpd/server.h"
#include "standins/feed/feed.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace cloudflare {
namespace {

const base::Context kBg = base::Context::Background();

feed::Response Answer(int status, std::string body = "") {
  feed::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Builds an answer whose minVersion is fixed at 1. A case can therefore break one condition at a
// time: "auth.cgi" spoils the path, 101 the highest version.
std::string DSM(const std::string& path, int max) {
  return R"({"success":true,"data":{"SYNO.API.Auth":{"path":")" + path + R"(","minVersion":1,"maxVersion":)" +
         std::to_string(max) + "}}}";
}

// Each test gets its own directory with two separate authorities. The server's certificate comes
// from "pki", which the probe trusts; "other" exists so that a test can trust the wrong one. The
// directory is declared before the server and so outlives it on destruction.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* pki = std::getenv("FEED_PKI");
    ASSERT_NE(pki, nullptr);
    ASSERT_EQ(std::system((std::string(pki) + " " + dir.path() + "/pki").c_str()), 0);
    ASSERT_EQ(std::system((std::string(pki) + " " + dir.path() + "/other").c_str()), 0);
    auto started = feed::Server::Start(dir.path() + "/pki/server.pem", dir.path() + "/pki/server.key", 1);
    ASSERT_TRUE(started.ok());
    server = std::move(*started);
    probe.CABundle = dir.path() + "/pki/ca.pem";
  }
  std::string URL() const { return "https://" + server->Host(0); }

  testing_support::TempDir dir;
  std::unique_ptr<feed::Server> server;
  Probe probe;
};

TEST_F(ProbeTest, OnlyDSMsOwnAnswerCounts) {
  struct Case {
    feed::Response answer;
    const char* code;
  } cases[] = {
      {Answer(200, DSM("entry.cgi", 7)), ""},
      {Answer(200, DSM("auth.cgi", 7)), "cloudflare_not_dsm"},
      {Answer(200, DSM("entry.cgi", 101)), "cloudflare_not_dsm"},
      {Answer(200, "<html>login</html>"), "cloudflare_not_dsm"},
      {feed::Redirect("https://example.com/login"), "cloudflare_not_dsm"},
      {Answer(502), "cloudflare_origin_unreachable"},
      {Answer(503), "cloudflare_origin_unreachable"},
      {Answer(504), "cloudflare_origin_unreachable"},
      {Answer(530), "cloudflare_tunnel_pending"},
      {Answer(404), "cloudflare_not_dsm"},
  };
  // Set replaces the answer at the same path for each case, so one server serves the whole table.
  // An empty code stands for success.
  for (const Case& c : cases) {
    server->Set(0, "/webapi/query.cgi", c.answer);
    EXPECT_EQ(base::ErrorCode(probe.Check(kBg, URL())), c.code) << c.answer.status << " " << c.answer.body;
  }
  // Every check its own nonce.
  server->Set(0, "/webapi/query.cgi", Answer(200, DSM("entry.cgi", 7)));
  ASSERT_FALSE(probe.Check(kBg, URL()));
  const std::string first = server->LastTarget(0);
  // The closing slash is there on purpose: it must be accepted, and the request must still differ
  // from the first one by its nonce.
  ASSERT_FALSE(probe.Check(kBg, URL() + "/"));
  EXPECT_NE(first, server->LastTarget(0));
  EXPECT_NE(first.find("api=SYNO.API.Info&method=query&nonce="), std::string::npos) << first;
}

TEST_F(ProbeTest, TransportFailures) {
  server->Set(0, "/webapi/query.cgi", Answer(200, DSM("entry.cgi", 7)));
  // The server is unchanged; the copy trusts the other authority, so the handshake fails although
  // the host and port are right.
  Probe stranger = probe;
  stranger.CABundle = dir.path() + "/other/ca.pem";
  EXPECT_EQ(base::ErrorCode(stranger.Check(kBg, URL())), "cloudflare_tls_failed");
  Probe renamed = probe;  // a certificate for another name
  // The connection for nas.example.org is led to the test server, so the name needs no lookup and
  // the failure comes from the certificate's name.
  renamed.ConnectTo = {"nas.example.org:443:" + server->Host(0)};
  EXPECT_EQ(base::ErrorCode(renamed.Check(kBg, "https://nas.example.org")), "cloudflare_tls_failed");
  // The listener closes at the end of the inner block, which leaves a port number that was free a
  // moment ago and now refuses connections.
  int closed = 0;
  { base::Result<base::UniqueFd> l = httpd::ListenLoopback(0, &closed); }
  EXPECT_EQ(base::ErrorCode(probe.Check(kBg, "https://127.0.0.1:" + std::to_string(closed))), "cloudflare_unreachable");
  // These are refused before any connection is made: a path, a query, plain http and a user name
  // are each more or less than a bare https origin.
  for (const char* bad : {"https://nas.example.com/path", "https://nas.example.com?x=1", "http://nas.example.com",
                          "https://u@nas.example.com"}) {
    EXPECT_EQ(base::ErrorCode(probe.Check(kBg, bad)), "cloudflare_not_dsm") << bad;
  }
}

// DSM's answer proves the way from outside only when Cloudflare's edge delivered it: the edge
// marks every answer with its ray ID. A probe that reached DSM some other way is "ok" without
// that proof.
TEST_F(ProbeTest, VerifiedOnlyThroughCloudflaresEdge) {
  // The second case sends the same header in lower case, since header names are matched without
  // regard to case.
  const std::pair<std::string, std::string> ray{"CF-RAY", "8f2a61c0b9d4e3a1-AMS"};
  const std::pair<std::string, std::string> server_name{"Server", "cloudflare"};
  struct Case {
    const char* name;
    feed::Response answer;
    bool verified;
    const char* code;
  } cases[] = {
      {"through the edge", {200, {ray, server_name}, DSM("entry.cgi", 7)}, true, ""},
      {"the ray alone", {200, {{"cf-ray", ray.second}}, DSM("entry.cgi", 7)}, true, ""},
      {"no ray", {200, {server_name}, DSM("entry.cgi", 7)}, false, ""},
      {"the edge, but not DSM", {200, {ray, server_name}, "<html>login</html>"}, false, "cloudflare_not_dsm"},
      {"the edge without the tunnel", {530, {ray, server_name}, ""}, false, "cloudflare_tunnel_pending"},
  };
  connector::Status connected;
  connected.State = "connected";
  connected.Endpoints = {{URL(), true, 5000}};
  // No next probe is needed, because the cases ask for "cloudflare" alone. The status is captured
  // by reference and must outlive the function.
  const auto fn = probe.For([&](const std::string&) { return connected; }, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->Set(0, "/webapi/query.cgi", c.answer);
    const connector::ProbeResult r = fn(kBg, "cloudflare");
    // The flag and the error are checked apart: "no ray" expects no error and yet no verification,
    // while a ray on a login page expects the error.
    EXPECT_EQ(r.externalVerified, c.verified);
    EXPECT_EQ(base::ErrorCode(r.error), c.code);
  }
}

TEST(ProbeDNS, ANameThatDoesNotResolveYet) {
  const char* tool = std::getenv("PROBE_TOOL");
  ASSERT_NE(tool, nullptr);
  testing_support::TempDir dir;
  // The new namespace has no route to a name server, so the lookup fails whatever the host's
  // network is like. The tool runs as a separate program because the namespace is set up before it
  // starts.
  const testing_support::ProgramResult r = testing_support::RunProgram(
      "/usr/bin/unshare", {"-n", tool, "https://nas-pending.example.com"}, {"PATH=/usr/bin:/bin"}, dir.path());
  // The tool exits with 0 even when the probe reports an error, so another exit code means that
  // the namespace or the tool could not be started, and the test is skipped.
  if (r.exit_code != 0) GTEST_SKIP() << "no network namespace here: " << r.err;
  EXPECT_EQ(r.out, "cloudflare_dns_pending\n");
}

// The status stays at "connecting" without endpoints, so the "cloudflare" call must return before
// any request is made.
TEST(ProbeFor, OnlyAConnectedTunnelIsChecked) {
  int asked = 0;
  Probe probe;
  connector::Status connecting;
  connecting.State = "connecting";
  const auto fn = probe.For([&](const std::string&) { return connecting; },
                            [&](const base::Context&, const std::string&) {
                              ++asked;
                              return connector::ProbeResult{true, base::OK()};
                            });
  EXPECT_EQ(fn(kBg, "cloudflare").error, connector::ErrNotConnected);
  EXPECT_TRUE(fn(kBg, "netbird").externalVerified);
  // One call, the one for "netbird", reached the next probe; a count of 2 would mean that the
  // unconnected tunnel was passed on as well.
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace cloudflare
