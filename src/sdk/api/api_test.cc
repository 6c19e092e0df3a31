/*
 * Runs the method server in process against hand-built requests and a scripted authenticator, and
 * compares the replies with the expected JSON envelopes. The ApiTest fixture registers routes that
 * succeed, fail, throw, echo their params or stream, and its Serve turns a Call into a Request for
 * Server::ServeHTTP. A test steers a case by setting the authenticator's error, identity or hook
 * before it calls Serve, then reads the token, params, call count and log lines that were
 * recorded. gtest builds a new fixture for each TEST_F, so this state carries over between
 * requests of one test but not between tests. Route registration and client addresses are tested
 * at the end without a server.
 */
#include "sdk/api/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "dsm/errors.h"

namespace api {
namespace {


// Authenticator whose answer a test sets in advance; a set error wins over identity. The call
// count and the last token show whether authentication ran and what it was given.
class FakeAuth : public Authenticator {
 public:
  base::Result<Identity> Authenticate(const Request& r) override {
    ++calls;
    // Copied into a string because the request is gone by the time a test looks at the token. A
    // missing header gives an empty string.
    seen_token = std::string(r.header["X-SYNO-TOKEN"]);
    // The hook runs before the outcome is chosen, so it can end the request's context while
    // authentication is still under way.
    if (during) during();
    if (error) return error;
    return identity;
  }
  int calls = 0;
  std::string seen_token;
  Identity identity{"admin", true};
  // Empty at first, which lets Authenticate fall through to identity; a test goes back to that
  // with base::OK().
  base::Error error;
  std::function<void()> during;  // runs inside Authenticate, as a slow DSM would
};

// One request, with defaults that pass the verb, content type and origin checks, so a case names
// only the field it changes. Giving .headers replaces the whole list: a case that still needs
// Content-Type or Origin must repeat it.
struct Call {
  http::verb verb = http::verb::post;
  std::string target = "/app.cgi";
  std::string body;
  // Content-Type has to stay at index 0, because RequestShapeAndLimits rewrites it by position.
  // Origin has to match the Host that Serve sets.
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                               {"Origin", "https://nas:5001"}};
};

class ApiTest : public ::testing::Test {
 protected:
  // Registers one route per outcome under test. The Route braces are positional: name, level, JSON
  // handler, two slots left empty here, and last the stream handler, which only file.download
  // fills.
  ApiTest() {
    std::vector<Route> routes;
    routes.push_back(Route{"connection.status", policy::administrators,
                           [](const base::Context&, const Caller& c, const std::string& params) -> base::Result<json::OrderedValue> {
                             json::OrderedValue v = json::OrderedValue::object();
                             v["user"] = c.User();
                             // The raw JSON text goes out as a JSON string, so {"a":1} comes back
                             // with its quotes escaped.
                             v["params"] = params;
                             v["html"] = "<b>&";
                             return v;
                           }, {}, {}, {}});
    routes.push_back(Route{"app.info", policy::public_,
                           [](const base::Context&, const Caller& c, const std::string&) -> base::Result<json::OrderedValue> {
                             // Reports both caller flags, so a test can see that a public route
                             // runs with both false.
                             return json::OrderedValue{{"admin", c.Admin()}, {"auth", c.Authenticated()}};
                           }, {}, {}, {}});
    routes.push_back(Route{"user.thing", policy::authenticated,
                           [](const base::Context&, const Caller&, const std::string&) -> base::Result<json::OrderedValue> {
                             // A default value is written as null, so the reply has "data":null
                             // and still counts as success.
                             return json::OrderedValue();
                           }, {}, {}, {}});
    routes.push_back(Route{"fail.plain", policy::authenticated,
                           [](const base::Context&, const Caller&, const std::string&) -> base::Result<json::OrderedValue> {
                             // The path in this text may reach the log but not the client;
                             // HandlerErrors checks both sides.
                             return base::NewError("secret detail /var/x");
                           }, {}, {}, {}});
    routes.push_back(Route{"fail.bad", policy::authenticated,
                           [](const base::Context&, const Caller&, const std::string&) -> base::Result<json::OrderedValue> {
                             // Unlike the plain error above, a BadRequest message is meant for the
                             // caller and is returned word for word.
                             return BadRequest("port must be a number");
                           }, {}, {}, {}});
    routes.push_back(Route{"fail.throw", policy::authenticated,
                           [](const base::Context&, const Caller&, const std::string&) -> base::Result<json::OrderedValue> {
                             throw std::runtime_error("boom");
                           }, {}, {}, {}});
    routes.push_back(Route{"echo.params", policy::authenticated,
                           [this](const base::Context&, const Caller&, const std::string& params) -> base::Result<json::OrderedValue> {
                             // Writes into the fixture through the captured this; the server is a
                             // member of the fixture, so the handler cannot outlast it.
                             seen_params = params;
                             return json::OrderedValue();
                           }, {}, {}, {}});
    routes.push_back(Route{"file.download", policy::administrators, {}, {}, {},
                           [](const base::Context&, const Caller&, Response& w, Request& r) -> base::Error {
                             w.result(http::status::ok);
                             // "file" alone means no form arrived, so the reply tells a GET from a
                             // form POST.
                             w.body() = r.form.empty() ? "file" : "file:" + r.form;  // the form stays readable
                             return base::OK();
                           }});
    auto registry = buildRegistry(routes);
    // The fatal ASSERT_ macros cannot be used in a constructor, hence EXPECT_.
    EXPECT_TRUE(registry.ok());
    server = std::make_unique<Server>(&auth, std::move(*registry));
    server->log = [this](const std::string& line) { logs.push_back(line); };
  }

  // Serves one request to its end before returning, which is why the body reader can live on the
  // stack although the request only points to it. Passing ctx lets a test end the request midway.
  Response Serve(const Call& c, base::Context ctx = base::Context::Background()) {
    Request r;
    r.ctx = ctx;
    r.header.method(c.verb);
    r.header.target(c.target);
    // The origin rules judge a request against this host, so it and the default Origin in Call
    // must change together.
    r.header.set(http::field::host, "nas:5001");
    // set replaces a value of the same name, so a header listed twice in a Call is sent once, with
    // its last value.
    for (const auto& [k, v] : c.headers) r.header.set(k, v);
    httpd::StringBodyReader body(c.body);
    r.body = &body;
    r.remoteAddr = "192.168.1.5:50000";
    Response w;
    server->ServeHTTP(w, r);
    return w;
  }
  // Exact text of an error envelope, with its key order and closing newline. Both arguments are
  // pasted in as they are, so a message with quotes must be passed already escaped, as shape in
  // RequestShapeAndLimits is.
  static std::string Err(const std::string& code, const std::string& message) {
    return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("},"success":false})" + "\n";
  }

  // Declared before server, which holds its address: members are destroyed in reverse order, so
  // auth outlives the server.
  FakeAuth auth;
  std::unique_ptr<Server> server;
  std::vector<std::string> logs;
  // Differs from the empty string that a call without params delivers, so a handler that did not
  // run cannot pass for one that did.
  std::string seen_params = "<not called>";
};

TEST_F(ApiTest, SuccessEnvelopeWithEscapingAndHeaders) {
  const Response w = Serve(Call{.body = R"({"method":"connection.status","params":{"a":1}})"});
  EXPECT_EQ(w.result(), http::status::ok);
  // The order user, params, html is the order in which the handler set them; sorted keys would put
  // html first.
  EXPECT_EQ(w.body(),
            R"({"data":{"user":"admin","params":"{\"a\":1}","html":"\u003cb\u003e\u0026"},"success":true})"
            "\n");
  EXPECT_EQ(w[http::field::cache_control], "no-store");
  EXPECT_EQ(w["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(w[http::field::content_type], "application/json");
  // The length counts the bytes actually sent, closing newline included.
  EXPECT_EQ(w[http::field::content_length], std::to_string(w.body().size()));
}

// The first three rows have an empty body, so their answers also show that verb, content type and
// origin are judged before the body's shape. Nesting is limited as well as size: 33 brackets deep
// is only 66 bytes, yet it gets the same request_too_large as a body whose params alone fill
// 1048576 bytes.
TEST_F(ApiTest, RequestShapeAndLimits) {
  const std::string shape = R"(body must be {\"method\": \"...\", \"params\": {...}})";
  struct Case {
    Call call;
    std::string body;
  } cases[] = {
      {Call{.verb = http::verb::get}, Err("method_not_allowed", "use POST")},
      {Call{.headers = {{"Content-Type", "text/json"}, {"Origin", "https://nas:5001"}}},
       Err("json_required", "send Content-Type: application/json")},
      {Call{.headers = {{"Content-Type", "application/json"}}},
       Err("origin_required",
           "the browser did not say which page sent the request; open the app again in a current browser")},
      {Call{.body = R"({"method":"connection.status","extra":1})"}, Err("bad_request", shape)},
      {Call{.body = R"({"method":""})"}, Err("bad_request", shape)},
      {Call{.body = R"({"method":"connection.status"}{})"}, Err("bad_request", shape)},
      {Call{.body = R"([1])"}, Err("bad_request", shape)},
      {Call{.body = std::string(33, '[') + std::string(33, ']')}, Err("request_too_large", "request body too large")},
      {Call{.body = R"({"method":"a.b","params":")" + std::string(1048576, 'x') + "\"}"},
       Err("request_too_large", "request body too large")},
  };
  // The body is cut to 60 characters in the failure message because one row is over a megabyte
  // long.
  for (const Case& c : cases) EXPECT_EQ(Serve(c.call).body(), c.body) << c.call.body.substr(0, 60);
  Call charset{.body = R"({"method":"connection.status"})"};
  // The media type is matched without regard to case, and its charset parameter is ignored.
  charset.headers[0].second = "Application/JSON; charset=utf-8";
  EXPECT_NE(Serve(charset).body().find(R"("success":true)"), std::string::npos);
  // Exactly at the byte limit is read.
  std::string exact = R"({"method":"connection.status","params":")";
  // The opening text is 40 bytes and the closing quote and brace take 2, so 1048534 filler
  // characters bring the body to exactly 1048576.
  exact += std::string(1048576 - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_NE(Serve(Call{.body = exact}).body().find(R"("success":true)"), std::string::npos);
}

TEST_F(ApiTest, OriginRules) {
  // Starts with Content-Type alone, so the only evidence of origin is what the row passes in.
  auto with = [](std::vector<std::pair<std::string, std::string>> extra) {
    Call c{.body = R"({"method":"connection.status"})"};
    c.headers = {{"Content-Type", "application/json"}};
    for (auto& h : extra) c.headers.push_back(h);
    return c;
  };
  const std::string cross = Err("cross_origin", "cross-origin request refused");
  // Sec-Fetch-Site outweighs a matching Origin: same-site still means another origin, so the
  // request is refused.
  EXPECT_EQ(Serve(with({{"Sec-Fetch-Site", "same-site"}, {"Origin", "https://nas:5001"}})).body(), cross);
  // The comparison is case-sensitive; NAS is not accepted for nas.
  EXPECT_EQ(Serve(with({{"Origin", "https://NAS:5001"}})).body(), cross);
  // Browsers send the word null for an opaque origin. It counts as a foreign page, not as a
  // missing header, so the answer is cross_origin rather than origin_required.
  EXPECT_EQ(Serve(with({{"Origin", "null"}})).body(), cross);
  // The first entry of X-Forwarded-Host, with blanks trimmed, can stand in for Host: here
  // proxy.example, which matches Origin.
  EXPECT_NE(Serve(with({{"Origin", "https://proxy.example"}, {"X-Forwarded-Host", " proxy.example , other"}})).body().find("true"),
            std::string::npos);
  // Without Origin the Referer is used, and its path does not matter.
  EXPECT_NE(Serve(with({{"Referer", "https://nas:5001/webman/3rdparty/app/index.html"}})).body().find("true"),
            std::string::npos);
  // With neither Origin nor Referer, same-origin from the browser is enough.
  EXPECT_NE(Serve(with({{"Sec-Fetch-Site", "same-origin"}})).body().find("true"), std::string::npos);
}

// Fixes the order of the checks: session, then whether the method exists, then its level. Asking
// for no.such without a session therefore gets session_required, which does not tell the caller
// that the name is unknown.
TEST_F(ApiTest, AuthorizationOrder) {
  auth.error = dsm::ErrNoSession;
  EXPECT_EQ(Serve(Call{.body = R"({"method":"no.such"})"}).body(), Err("session_required", "sign in to DSM again"));
  // The known error sits behind a prefix and must still be recognised, so the server cannot match
  // on the whole message.
  auth.error = base::Errorf("bridge: {}", dsm::ErrAppPrivilegeDenied);
  EXPECT_EQ(Serve(Call{.body = R"({"method":"user.thing"})"}).body(),
            Err("app_privilege_denied", "DSM Application Privileges do not allow this account to use this app"));
  // An error the server does not recognise gives the client a general text, while its detail goes
  // to the log.
  auth.error = base::NewError("cgi crashed");
  EXPECT_EQ(Serve(Call{.body = R"({"method":"user.thing"})"}).body(),
            Err("auth_unavailable", "DSM authentication is unavailable"));
  EXPECT_EQ(logs.back(), "authentication unavailable: cgi crashed");
  auth.error = base::OK();
  EXPECT_EQ(Serve(Call{.body = R"({"method":"no.such"})"}).body(), Err("unknown_method", "unknown method"));
  // From here on the caller is signed in but no administrator: refused for connection.status,
  // admitted to user.thing.
  auth.identity.Admin = false;
  EXPECT_EQ(Serve(Call{.body = R"({"method":"connection.status"})"}).body(),
            Err("admin_required", "this action needs the DSM administrators group"));
  EXPECT_NE(Serve(Call{.body = R"({"method":"user.thing"})"}).body().find(R"("data":null)"), std::string::npos);

  const int before = auth.calls;
  // If the authenticator were asked, this error would turn the reply into session_required.
  auth.error = dsm::ErrNoSession;
  EXPECT_EQ(Serve(Call{.body = R"({"method":"app.info"})"}).body(),
            R"({"data":{"admin":false,"auth":false},"success":true})"
            "\n");
  EXPECT_EQ(auth.calls, before);  // public routes never authenticate
}

TEST_F(ApiTest, HandlerErrors) {
  EXPECT_EQ(Serve(Call{.body = R"({"method":"fail.plain"})"}).body(), Err("internal", "internal error"));
  EXPECT_EQ(logs.back(), "handler error: secret detail /var/x");
  EXPECT_EQ(Serve(Call{.body = R"({"method":"fail.bad"})"}).body(), Err("bad_request", "port must be a number"));
  EXPECT_EQ(Serve(Call{.body = R"({"method":"fail.throw"})"}).body(), Err("internal", "internal error"));
  EXPECT_EQ(logs.back(), "handler panic: boom");
}

// A transfer call names its method in the query string. The two kinds of route do not mix: a JSON
// call to a streaming route and a GET to a JSON route are both refused.
TEST_F(ApiTest, TransferCalls) {
  Call get{.verb = http::verb::get, .target = "/app.cgi?method=file.download", .headers = {}};
  EXPECT_EQ(Serve(get).body(), "file");  // GET without origin information passes
  EXPECT_EQ(Serve(Call{.body = R"({"method":"file.download"})"}).body(), Err("bad_request", "use HTTP transfer endpoint"));
  Call not_transfer{.verb = http::verb::get, .target = "/app.cgi?method=user.thing", .headers = {}};
  EXPECT_EQ(Serve(not_transfer).body(), Err("bad_request", "not an HTTP transfer method"));

  // %0A decodes to a line feed inside the token. The form token reaches the authenticator as the
  // X-SYNO-TOKEN header, where a line break has no place, so the request is refused.
  Call form{.target = "/app.cgi?method=file.download", .body = "SynoToken=abc%0Adef",
            .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", "https://nas:5001"}}};
  EXPECT_EQ(Serve(form).body(), Err("bad_request", "invalid transfer token"));
  form.body = "SynoToken=tok123&x=1";
  EXPECT_EQ(Serve(form).body(), "file:SynoToken=tok123&x=1");
  EXPECT_EQ(auth.seen_token, "tok123");
  form.body = "x=1";
  // With no SynoToken in the form, the header sent by the caller stays in force.
  form.headers.emplace_back("X-SYNO-TOKEN", "from-header");
  EXPECT_EQ(Serve(form).body(), "file:x=1");
  EXPECT_EQ(auth.seen_token, "from-header");
  // %zz is not a valid percent escape, so the handler never sees this form.
  form.body = "a=%zz";
  EXPECT_EQ(Serve(form).body(), Err("bad_request", "invalid transfer form"));
}

TEST_F(ApiTest, ParamsReachTheHandlerAsSent) {
  struct Case {
    std::string body;
    std::string params;
  } cases[] = {
      {R"({"method":"echo.params","params":{"z":1,"a":2}})", R"({"z":1,"a":2})"},            // key order
      {R"({"method":"echo.params","params":[1.50,1e3,-0,100000000000000000000]})",
       "[1.50,1e3,-0,100000000000000000000]"},                                                // number spelling
      {"{\"method\":\"echo.params\",\"params\": { \"a\" :\t[ 1 ,\n2 ] } \n}", "{ \"a\" :\t[ 1 ,\n2 ] }"},  // blanks
      {R"({"params":{"s":"\u00e9\/}{,\"]"},"method":"echo.params"})", R"({"s":"\u00e9\/}{,\"]"})"},  // escapes
      {R"({"method":"echo.params","params":"text"})", R"("text")"},
      {R"({"method":"echo.params","params":true})", "true"},
      {R"({"method":"echo.params","params":null})", "null"},
      {R"({"method":"echo.params","params":1,"params":{"last":0.0}})", R"({"last":0.0})"},  // the last one counts
      {R"({"method":"echo.params","\u0070arams":[ ]})", "[ ]"},
      {R"({"method":"echo.params"})", ""},
  };
  for (const Case& c : cases) {
    // Reset for each row, so that the params of the row before cannot satisfy this one.
    seen_params = "<not called>";
    const Response w = Serve(Call{.body = c.body});
    EXPECT_NE(w.body().find(R"("success":true)"), std::string::npos) << c.body << " " << w.body();
    EXPECT_EQ(seen_params, c.params) << c.body;
  }
}

TEST_F(ApiTest, LogLinesGoToStandardErrorWithoutASink) {
  // Without a sink the server falls back to standard error, ending each line with a newline that
  // the sink does not receive.
  server->log = nullptr;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Serve(Call{.body = R"({"method":"fail.plain"})"}).body(), Err("internal", "internal error"));
  auth.error = base::NewError("cgi crashed");
  EXPECT_EQ(Serve(Call{.body = R"({"method":"user.thing"})"}).body(),
            Err("auth_unavailable", "DSM authentication is unavailable"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "handler error: secret detail /var/x\nauthentication unavailable: cgi crashed\n");
}

// Once the context has ended, that fact outranks whatever authentication returned, success
// included. The rows pair both ways of ending with a good and a failed result.
TEST_F(ApiTest, ARequestThatEndsDuringAuthenticationIsAnsweredAsEnded) {
  const std::string timeout = Err("request_timeout", "the request took longer than the App allows");
  const std::string canceled = Err("request_canceled", "request canceled");
  struct Case {
    bool cancel;         // cancelled rather than timed out
    base::Error result;  // what authentication returns once the request ended
    std::string body;
  } cases[] = {
      {false, base::OK(), timeout},
      {false, dsm::ErrNoSession, timeout},
      {true, base::OK(), canceled},
      {true, base::NewError("cgi crashed"), canceled},
  };
  for (const Case& c : cases) {
    auth.error = c.result;
    const size_t logged = logs.size();
    if (c.cancel) {
      auto [ctx, cancel_handle] = base::WithCancel(base::Context::Background());
      // std::function needs a copyable target, so the handle sits behind a shared_ptr that the
      // lambda can copy.
      auto cancel = std::make_shared<base::CancelHandle>(std::move(cancel_handle));
      auth.during = [cancel] { cancel->Cancel(); };
      EXPECT_EQ(Serve(Call{.body = R"({"method":"user.thing"})"}, ctx).body(), c.body);
    } else {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1));
      // Returns once the 1 ms deadline has passed; the 5 seconds only keep a context that never
      // ends from hanging the test. The init capture gives the hook its own copy of ctx.
      auth.during = [ctx = ctx] { (void)ctx.Wait(std::chrono::seconds(5)); };
      EXPECT_EQ(Serve(Call{.body = R"({"method":"user.thing"})"}, ctx).body(), c.body);
    }
    EXPECT_EQ(logs.size(), logged);  // an ended request is not an authentication failure
  }
}

TEST_F(ApiTest, ErrorEnvelopesCarryTheEnvelopeHeaders) {
  // Needed for the connection.status row alone; the other rows fail for an administrator too.
  auth.identity.Admin = false;
  const Call calls[] = {
      Call{.verb = http::verb::get},
      Call{.headers = {{"Content-Type", "text/plain"}, {"Origin", "https://nas:5001"}}},
      Call{.body = "{"},
      Call{.body = R"({"method":"connection.status"})"},  // admin_required
      Call{.body = R"({"method":"fail.plain"})"},
      Call{.body = R"({"method":"fail.throw"})"},
      Call{.verb = http::verb::get, .target = "/app.cgi?method=user.thing", .headers = {}},
  };
  for (const Call& c : calls) {
    const Response w = Serve(c);
    // Failures travel inside the envelope, so the HTTP status stays 200 and a client has to read
    // success.
    EXPECT_EQ(w.result(), http::status::ok) << c.body;
    EXPECT_NE(w.body().find(R"("success":false)"), std::string::npos) << c.body;
    EXPECT_EQ(w[http::field::content_type], "application/json") << c.body;
    EXPECT_EQ(w[http::field::cache_control], "no-store") << c.body;
    EXPECT_EQ(w["X-Content-Type-Options"], "nosniff") << c.body;
    EXPECT_EQ(w[http::field::content_length], std::to_string(w.body().size())) << c.body;
  }
}

TEST(Registry, RefusesBadRoutes) {
  // Never called; it is there so that the missing-handler check does not fire in the other cases.
  auto h = [](const base::Context&, const Caller&, const std::string&) -> base::Result<json::OrderedValue> { return json::OrderedValue(); };
  EXPECT_EQ(buildRegistry({Route{"Bad", policy::public_, h, {}, {}, {}}}).error().message(),
            R"(route "Bad": method must look like "area.action" (lowercase))");
  // A name that contains a double quote is shown between backticks, so the message stays readable
  // without escapes.
  EXPECT_EQ(buildRegistry({Route{"a\"b", policy::public_, h, {}, {}, {}}}).error().message(),
            R"(route `a"b`: method must look like "area.action" (lowercase))");
  EXPECT_EQ(buildRegistry({Route{"a.b", policy::public_, {}, {}, {}, {}}}).error().message(), R"(route "a.b" has no handler)");
  EXPECT_EQ(buildRegistry({Route{"a.b", policy::public_, h, {}, {}, {}}, Route{"a.b", policy::public_, h, {}, {}, {}}})
                .error()
                .message(),
            R"(route "a.b" is registered twice)");
}

// One client must have one spelling: the port and brackets go, an IPv4-mapped address becomes
// plain IPv4, and hex digits become lower case. An address without a port is accepted as it is.
TEST(ClientAddress, CanonicalForms) {
  Request r;
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"192.168.1.5:50000", "192.168.1.5"}, {"[::ffff:10.0.0.1]:80", "10.0.0.1"}, {"[2001:DB8::1]:443", "2001:db8::1"},
           {"10.0.0.2", "10.0.0.2"}}) {
    r.remoteAddr = in;
    auto a = ClientAddress(r);
    ASSERT_TRUE(a.ok()) << in;
    EXPECT_EQ(*a, out);
  }
  // A host name is not an address, so it yields an error instead of being passed through.
  r.remoteAddr = "nas:80";
  EXPECT_EQ(ClientAddress(r).error().message(), "client address unavailable");
}

}  // namespace
}  // namespace api
