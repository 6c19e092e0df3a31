/*
 * Checks the permission policy from its text to its effect on requests. The first tests cover the
 * digests and the policy built into the package, the middle one serves real requests to show who
 * is admitted at each level, and the rest feed refused policies and route lists and compare the
 * messages. Policy and R build the smallest valid policy text and route, so that a case differs
 * from a good one in a single point.
 */
#include "sdk/api/policy.h"

#include <gtest/gtest.h>

#include "app/api/permissions.h"
#include "base/digest.h"

namespace api {
namespace {

// Used where a server is built but not called, so the identity it returns plays no part.
class AnyAuth : public Authenticator {
 public:
  base::Result<Identity> Authenticate(const Request&) override { return Identity{"u", false}; }
};

// The level starts as unassigned; newServer has to replace it, since the policy and not the route
// decides.
Route R(const std::string& name) {
  return Route{name, policy::unassigned,
               [](const base::Context&, const Caller&, const std::string&) -> base::Result<json::OrderedValue> {
                 return json::OrderedValue();
               },
               {}, {}, {}};
}

// extra lands between the end of methods and the outer closing brace, so `,"extra":1` adds a
// fourth top-level member.
std::string Policy(const std::string& methods, const std::string& extra = "") {
  return R"({"schema":1,"default":"administrators","methods":{)" + methods + "}" + extra + "}";
}

TEST(Policy, DigestsGuardBothTexts) {
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the check
  // passed.
  EXPECT_FALSE(checkSDKPolicy());
  EXPECT_EQ(reservedRoutesDigest(), base::Sha256Hex(reservedRoutesText()));
  auto text = appapi::Permissions();
  ASSERT_TRUE(text.ok());
  // Compared to the last newline, because the digest covers the exact bytes of the text.
  EXPECT_EQ(*text, "{\n  \"schema\": 1,\n  \"default\": \"administrators\",\n  \"methods\": {}\n}\n");
  EXPECT_EQ(checkDigest("changed", appapi::permissionsDigest(), "API permissions do not match package build policy").message(),
            "API permissions do not match package build policy");
  EXPECT_FALSE(checkDigest("anything", "", "unused"));  // an empty setting switches the check off
}

TEST(Policy, TheBuiltPolicyMakesEveryMethodAdministratorsOnly) {
  AnyAuth auth;
  auto text = appapi::Permissions();
  ASSERT_TRUE(text.ok());
  auto server = NewServerWithPermissions(&auth, *text, {R("connection.status"), R("port.list"), R("identity.status")});
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto levels = parsePermissions(*text);
  ASSERT_TRUE(levels.ok());
  // No entries at all, so package routes get their level from the default alone.
  EXPECT_TRUE(levels->empty());
  // Levels as assigned (reserved names keep their own).
  auto built = newServer(&auth, {}, {R("connection.status"), R("identity.status")});
  ASSERT_TRUE(built.ok());
  // Two names the table reserves, at different levels, and one it does not know; only the last is
  // left to the package policy.
  EXPECT_EQ(sdkPolicy("identity.status"), policy::public_);
  EXPECT_EQ(sdkPolicy("bg.jobs.purge"), policy::administrators);
  EXPECT_EQ(sdkPolicy("connection.status"), std::nullopt);
}

// An account that signed in but is not an administrator; counts its calls.
class MemberAuth : public Authenticator {
 public:
  base::Result<Identity> Authenticate(const Request&) override {
    ++calls;
    return Identity{"member", false};
  }
  int calls = 0;
};

// Sends a request that passes the content type and origin checks, so the outcome depends only on
// the method's level and the caller.
std::string Serve(const Server& server, const std::string& method) {
  Request r;
  r.header.method(http::verb::post);
  r.header.target("/app.cgi");
  r.header.set(http::field::host, "nas:5001");
  r.header.set(http::field::content_type, "application/json");
  r.header.set("Origin", "https://nas:5001");
  httpd::StringBodyReader body(R"({"method":")" + method + R"("})");
  r.body = &body;
  Response w;
  server.ServeHTTP(w, r);
  return w.body();
}

TEST(Policy, TheBuiltServerAdmitsByLevel) {
  MemberAuth auth;
  auto text = appapi::Permissions();
  // Must hold before *text is used below; ASSERT_ leaves the test on failure.
  ASSERT_TRUE(text.ok());
  // A package route, and two routes under names the framework reserves.
  auto server = NewServerWithPermissions(&auth, *text, {R("connection.status"), R("nas.session.status"), R("identity.status")});
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string ok = R"({"data":null,"success":true})"
                         "\n";
  struct Case {
    const char* method;
    std::string body;
    int auth_calls;  // authentications this call adds
  } cases[] = {
      {"connection.status",
       R"({"error":{"code":"admin_required","message":"this action needs the DSM administrators group"},"success":false})"
       "\n",
       1},
      {"nas.session.status", ok, 1},  // reserved "authenticated": a member is enough
      {"identity.status", ok, 0},     // reserved "public": no authentication at all
  };
  for (const Case& c : cases) {
    // All rows share one authenticator, so each row is judged by the difference and not by the
    // running total.
    const int before = auth.calls;
    EXPECT_EQ(Serve(*server, c.method), c.body) << c.method;
    EXPECT_EQ(auth.calls - before, c.auth_calls) << c.method;
  }
}

TEST(Policy, ParsingRefusals) {
  // Entries run m.x0, m.x1 and so on; many stops at 1024, the most that is accepted, and too_many
  // has one more.
  std::string many, too_many;
  for (int i = 0; i < 1025; ++i) {
    const std::string entry = R"("m.x)" + std::to_string(i) + R"(":"authenticated")";
    if (i < 1024) many += (i ? "," : "") + entry;
    too_many += (i ? "," : "") + entry;
  }
  EXPECT_TRUE(parsePermissions(Policy(many)).ok());
  // The schema is compared as a number, so 1.0 is as good as 1.
  EXPECT_TRUE(parsePermissions(R"({"schema":1.0,"default":"administrators","methods":{}})").ok());
  // Blanks after the document are allowed; the rows below show that `{}` or `x` in the same place
  // is not.
  EXPECT_TRUE(parsePermissions(Policy("") + " \n\t").ok());
  // Each row breaks one rule. Some need a second look: "a." plus 127 letters is 129 bytes, one
  // over the limit for a name; "ab" has no dot; and the last row holds the byte 0xff, which is not
  // valid UTF-8.
  for (const std::string& bad : {
           Policy(too_many),
           std::string(R"({"schema":1,"default":"authenticated","methods":{}})"),
           std::string(R"({"schema":1,"default":"administrators"})"),
           std::string(R"({"schema":1,"schema":1,"default":"administrators","methods":{}})"),
           std::string(R"({"schema":"1","default":"administrators","methods":{}})"),
           std::string(R"({"schema":2,"default":"administrators","methods":{}})"),
           Policy(R"("a.b":"public","a.b":"public")"),
           Policy(R"("a.)" + std::string(127, 'b') + R"(":"public")"),
           Policy(R"("A.b":"public")"),
           Policy(R"("ab":"public")"),
           Policy(R"("a.b":"everyone")"),
           Policy(R"("a.b":1)"),
           Policy("", R"(,"extra":1)"),
           Policy("") + "{}",
           Policy("") + "x",
           std::string("[]"),
           std::string("{\"schema\":1,\"default\":\"administrators\",\"methods\":{\"a.\xff\":\"public\"}}"),
       }) {
    auto r = parsePermissions(bad);
    ASSERT_FALSE(r.ok()) << bad.substr(0, 80);
    // One message for every row: a caller learns that the policy is invalid, not which rule it
    // broke.
    EXPECT_EQ(r.error().message(), "invalid API permissions JSON");
  }
}

TEST(Policy, ServerRefusals) {
  AnyAuth auth;
  EXPECT_EQ(newServer(nullptr, {}, {R("a.b")}).error().message(), "api.NewServerWithPermissions needs an Authenticator");
  // The policy names a method that no route has, so a misspelt entry stops the server from being
  // built instead of being ignored.
  EXPECT_EQ(NewServerWithPermissions(&auth, Policy(R"("other.method":"public")"), {R("a.b")}).error().message(),
            "permission configured for unregistered API method: other.method");
  // The route is registered and the level is a valid word, so the reserved name is the only reason
  // left to refuse.
  EXPECT_EQ(NewServerWithPermissions(&auth, Policy(R"("identity.login":"administrators")"), {R("identity.login")})
                .error()
                .message(),
            "App policy cannot override SDK route: identity.login");
  EXPECT_EQ(NewServerWithPermissions(&auth, Policy(""), {R("Bad")}).error().message(),
            R"(route "Bad": method must look like "area.action" (lowercase))");
  // The counterpart to the refusals: the same kind of entry is accepted once its route exists and
  // the name is not reserved.
  EXPECT_TRUE(NewServerWithPermissions(&auth, Policy(R"("a.b":"public")"), {R("a.b")}).ok());
}

}  // namespace
}  // namespace api
