// The SOCKS5 client against Debian's microsocks and against a scripted proxy, and the DSM probe
// through microsocks to the DSM stand-in's web API.
#include "provider/tailscale_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"
#include "httpd/server.h"
#include "standins/dsm/dsm.h"
#include "testing/process.h"
#include "testing/unix_http.h"
#include "provider/proxy_fakes_test.h"
#include "provider/socks.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
using namespace testing_fakes;
const base::Context kBg = base::Context::Background();

// The bad cases vary the good document: the type of success, data or path, a version given as
// text, a range running from 7 down to 1, an array at the top, and no text at all.
TEST(DSMAnswer, OnlyDSMsOwnDescriptionPassesAndNoShapeThrows) {
  const std::string good = R"({"success":true,"data":{"SYNO.API.Auth":{"path":"entry.cgi","minVersion":1,"maxVersion":7}}})";
  struct Case {
    std::string body;
    bool dsm;
  } cases[] = {
      {good, true},
      {R"({"success":true,"data":{"SYNO.API.Auth":{"path":"auth.cgi","minVersion":1,"maxVersion":1}}})", true},
      {R"({"success":"yes","data":{"SYNO.API.Auth":{"path":"entry.cgi","minVersion":1,"maxVersion":7}}})", false},
      {R"({"success":1,"data":{}})", false},
      {R"({"success":null})", false},
      {R"({"success":true,"data":[]})", false},
      {R"({"success":true,"data":{"SYNO.API.Auth":{"path":1,"minVersion":1,"maxVersion":7}}})", false},
      {R"({"success":true,"data":{"SYNO.API.Auth":{"path":"entry.cgi","minVersion":"1","maxVersion":7}}})", false},
      {R"({"success":true,"data":{"SYNO.API.Auth":{"path":"entry.cgi","minVersion":7,"maxVersion":1}}})", false},
      {"[true]", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isDSMAnswer(c.body), c.dsm) << c.body;
}

// Connect errors are returned as they are, so getting ErrSOCKSTarget shows that the target was
// refused before the proxy was tried. The last host has 256 bytes, one more than allowed.
TEST(SOCKS, TargetsAreCheckedFirst) {
  for (const std::string& target :
       std::vector<std::string>{"host", "host:0", "host:65536", "host:x", ":80", std::string(256, 'h') + ":80"}) {
    EXPECT_EQ(dialTailscaleSOCKS(kBg, "127.0.0.1:1", target).error(), ErrSOCKSTarget) << target;
  }
}

TEST(SOCKS, ThroughMicrosocks) {
  testing_support::TempDir dir;
  WebServer web([](httpd::Request&) { return httpd::PlainText(boost::beast::http::status::ok, "hello"); });
  Microsocks open(dir);
  base::Result<base::UniqueFd> conn = dialTailscaleSOCKS(kBg, open.Address(), web.Target());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(conn->Get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer(4096, '\0');
  // `got` is both the total and the offset of the next read. The loop ends when the server closes,
  // as the request asks, or when the buffer is full and a read of zero bytes returns 0.
  ssize_t n = 0, got = 0;
  while ((n = ::read(conn->Get(), answer.data() + got, answer.size() - static_cast<size_t>(got))) > 0) got += n;
  EXPECT_NE(answer.find("hello"), std::string::npos);

  // The proxy itself is reached here; it is the proxy's own connect to the unused port that fails.
  EXPECT_EQ(dialTailscaleSOCKS(kBg, open.Address(), "127.0.0.1:" + std::to_string(FreePort())).error(), ErrSOCKSRefused);
  // This proxy demands a user name and password, and the client has none to offer.
  Microsocks authenticated(dir, {"-u", "user", "-P", "secret"});
  EXPECT_EQ(dialTailscaleSOCKS(kBg, authenticated.Address(), web.Target()).error(), ErrSOCKSAuthentication);
  // Nobody at the proxy's address: the connect error as it is.
  const base::Error refused = dialTailscaleSOCKS(kBg, "127.0.0.1:" + std::to_string(FreePort()), web.Target()).error();
  EXPECT_NE(refused.message().find("connect"), std::string::npos) << refused.message();
}

TEST(SOCKS, RepliesAreConsumedExactly) {
  // A domain-name reply of length 10: exactly 10 + 2 further bytes belong to the proxy.
  const std::string http = "HTTP/1.1 200 OK\r\n";
  // Version 5, success, a reserved zero, address type 3 for a name, and length 0x0a; after the
  // name comes port 0x01bb, which is 443. The explicit lengths 5 and 2 keep the zero bytes, at
  // which a plain literal would end.
  ScriptedProxy named(std::string("\x05\x00\x00\x03\x0a", 5) + "0123456789" + std::string("\x01\xbb", 2) + http);
  base::Result<base::UniqueFd> conn = dialTailscaleSOCKS(kBg, named.Address(), "node.ts.net:443");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  std::string rest(http.size(), '\0');
  // Had the handshake read one byte too many, this would begin with "TTP/1.1".
  ASSERT_EQ(::read(conn->Get(), rest.data(), rest.size()), static_cast<ssize_t>(http.size()));
  EXPECT_EQ(rest, http);

  // SOCKS5 defines address types 1, 3 and 4. With type 2 the length of the reply cannot be known,
  // so it is refused even though its status says success.
  ScriptedProxy odd(std::string("\x05\x00\x00\x02\x00\x00", 6));
  EXPECT_EQ(dialTailscaleSOCKS(kBg, odd.Address(), "node.ts.net:443").error(), ErrSOCKSReply);
}

TEST(DSMProbe, ThroughTheProxy) {
  testing_support::TempDir dir;
  Microsocks socks(dir);
  WebServer dsm(dsm_standin::WebAPI(dsm_standin::Config{}));
  // An error that converts to false means success.
  EXPECT_FALSE(probeTailscaleDSM(kBg, socks.Address(), dsm.Base()));

  // A well-formed description that differs from an accepted one in its path, so the request
  // succeeds and the failure comes from judging the body.
  WebServer other([](httpd::Request&) {
    httpd::Reply r = httpd::PlainText(boost::beast::http::status::ok, "");
    r.response.body() = R"({"success":true,"data":{"SYNO.API.Auth":{"path":"other.cgi","minVersion":1,"maxVersion":7}}})";
    return r;
  });
  WebServer missing([](httpd::Request&) { return httpd::PlainText(boost::beast::http::status::not_found, "no"); });
  // The status is 200, but 70000 bytes exceed the probe's limit of 65536.
  WebServer huge([](httpd::Request&) { return httpd::PlainText(boost::beast::http::status::ok, std::string(70000, 'x')); });
  struct Case {
    std::string base;
    const char* code;
    // Null where the code alone is compared.
    const char* message;
  } cases[] = {
      {other.Base(), "local_check_failed", "DSM response not verified"},
      {missing.Base(), "local_check_failed", "NAS-side service check failed"},
      {huge.Base(), "local_check_failed", "NAS-side service check failed"},
      {"http://127.0.0.1:" + std::to_string(FreePort()), "local_check_failed", "NAS-side service check failed"},
      {"::not a url", "not_connected", nullptr},
  };
  for (const Case& c : cases) {
    const base::Error err = probeTailscaleDSM(kBg, socks.Address(), c.base);
    EXPECT_EQ(base::ErrorCode(err), c.code) << c.base;
    if (c.message != nullptr) {
      EXPECT_EQ(err.message(), c.message) << c.base;
    }
  }
}

}  // namespace
}  // namespace provider
