// The built app as DSM runs it: a CGI program under a real web server. scripts/app-dev serves it
// with lighttpd in a private mount namespace where DSM's fixed paths hold the stand-ins for the
// session CGI and the SDK library, and the calls go in with curl over loopback, the way the
// package's page sends them. Needs root, lighttpd and curl; skips where mount namespaces or
// overlays are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/app/app_under_lighttpd.h"
#include "testing/process.h"

namespace {

using namespace app_cgi_testing;

TEST(AppProgram, OutsideCGIItSaysWhereItBelongsAndExits2) {
  const std::string dir = fs::temp_directory_path();
  const testing_support::ProgramResult r = testing_support::RunProgram(env("APP"), {}, {kPath}, dir);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.rfind("Corvane ", 0), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find(": this program runs as the package's DSM CGI; open the app from the DSM main menu.\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

const std::string kAppStatus = R"({"method":"app.status"})";

TEST_F(AppUnderLighttpd, WithoutACookieNoSessionIsAskedForAndNothingIsWritten) {
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{"Origin"}, std::vector<std::string>{"Origin", "X-SYNO-TOKEN: T1"},
        std::vector<std::string>{"Sec-Fetch-Site: same-origin"}}) {
    SCOPED_TRACE(headers.back());
    const Json answer = call(kAppStatus, headers).json();
    EXPECT_EQ(answer["success"], false) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], "session_required") << answer.dump() << log();
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "var")) << "the data directory was written";
}

TEST_F(AppUnderLighttpd, AppStatusIsForAdministratorsOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string error;  // empty: answered with the administrator's status
  };
  const std::vector<Case> cases = {
      {"an administrator", {"Origin", "Cookie: id=S1", "X-SYNO-TOKEN: T1"}, ""},
      {"by Sec-Fetch-Site", {"Sec-Fetch-Site: same-origin", "Cookie: id=S1", "X-SYNO-TOKEN: T1"}, ""},
      {"not an administrator", {"Origin", "Cookie: id=S2", "X-SYNO-TOKEN: T2"}, "admin_required"},
      {"another session's token", {"Origin", "Cookie: id=S2", "X-SYNO-TOKEN: T1"}, "session_required"},
      {"from another site",
       {"Origin: http://evil.example", "Cookie: id=S1", "X-SYNO-TOKEN: T1"},
       "cross_origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = call(kAppStatus, c.headers).json();
    if (!c.error.empty()) {
      EXPECT_EQ(answer["success"], false) << answer.dump();
      EXPECT_EQ(answer["error"]["code"], c.error) << answer.dump() << log();
      continue;
    }
    ASSERT_EQ(answer["success"], true) << answer.dump() << log();
    const Json& data = answer["data"];
    EXPECT_EQ(data["admin"], true);
    EXPECT_EQ(data["user"], "admin");
    EXPECT_EQ(data["package"], "Corvane");
    // lighttpd starts the CGI as the account it runs as, root here.
    EXPECT_EQ(data["process"]["uid"], 0);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "var")) << "administrators-only needs no entry cache";
}

TEST_F(AppUnderLighttpd, IntegrationStatusComesThroughByteForByte) {
  const Reply reply =
      call(R"({"method":"integration.status"})", {"Origin", "Cookie: id=S1", "X-SYNO-TOKEN: T1"});
  EXPECT_EQ(reply.body,
            R"({"data":{"state":"not-enabled","reason":"not-requested","packageRunning":"unknown",)"
            R"("scheduler":"not-probed"},"success":true})"
            "\n")
      << log();
  EXPECT_NE(reply.head.find("content-length: " + std::to_string(reply.body.size()) + "\r\n"),
            std::string::npos)
      << reply.head;
}

}  // namespace
