// ReadExternal against DSM's web API stand-in on loopback.
#include "dsmexternal/external.h"

#include <gtest/gtest.h>

#include "httpd/server.h"
#include "standins/dsm/dsm.h"

namespace dsmexternal {
namespace {

// A web server on a loopback port of its own for the test's length.
struct Web {
  // Port 0 lets the system choose a free port, which ListenLoopback stores in port for Base. If
  // listening or serving fails, ok stays false, and the tests assert it before sending anything.
  explicit Web(httpd::Handler handler) : server(std::move(handler)) {
    base::Result<base::UniqueFd> listener = httpd::ListenLoopback(0, &port);
    if (listener.ok()) ok = !server.Serve(std::move(*listener));
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port = 0;
  bool ok = false;
  httpd::Server server;
};

TEST(ReadExternal, TheSessionsOwnSettings) {
  dsm_standin::Config config;
  config.Hostname = "nas.example.net";
  // An unset port must come through as null in the encoded result, not as 0 or a missing field.
  config.HTTPSPort.reset();
  // The token's space, plus and slash test the query escaping: a bare "+" in a query is commonly
  // read as a space, so the token would no longer match.
  config.Sessions = {{"S1", "tok en+/", "admin"}};
  Web dsm(dsm_standin::WebAPI(config));
  ASSERT_TRUE(dsm.ok);
  const base::Context bg = base::Context::Background();
  base::Result<External> got = ReadExternal(bg, dsm.Base(), "id=S1; other=x", "tok en+/");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(json::Encode(*got), R"({"hostname":"nas.example.net","http_port":5000,"https_port":null})");

  // Refusals: another token ({"success": false}), a broken header value, nothing listening.
  EXPECT_EQ(ReadExternal(bg, dsm.Base(), "id=S1", "other").error(), ErrReadUnavailable);
  // The line break is caught before a request is made, so the added header does not reach the
  // server.
  EXPECT_EQ(ReadExternal(bg, dsm.Base(), "id=S1\r\nX-Evil: 1", "tok en+/").error(), ErrReadUnavailable);
  EXPECT_EQ(ReadExternal(bg, "http://127.0.0.1:1", "id=S1", "tok en+/").error(), ErrReadUnavailable);
}

TEST(ReadExternal, ARedirectIsNotFollowed) {
  dsm_standin::Config config;
  config.Sessions = {{"S1", "T1", "admin"}};
  Web dsm(dsm_standin::WebAPI(config));
  // The handler refers to dsm, which is declared first and therefore outlives this server.
  Web elsewhere([&dsm](httpd::Request&) {
    httpd::Reply r = httpd::PlainText(boost::beast::http::status::found, "");
    // The target carries the session's right token, so the error shows that the redirect itself
    // was refused, not that its destination was bad.
    r.response.set(boost::beast::http::field::location, dsm.Base() + "/webapi/entry.cgi?api=SYNO.Core.Web.DSM.External&method=get&version=1&SynoToken=T1");
    return r;
  });
  ASSERT_TRUE(dsm.ok && elsewhere.ok);
  EXPECT_EQ(ReadExternal(base::Context::Background(), elsewhere.Base(), "id=S1", "T1").error(), ErrReadUnavailable);
}

}  // namespace
}  // namespace dsmexternal
