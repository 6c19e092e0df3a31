#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "ports/store.h"
#include "standins/dsm/dsm.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace dsm_standin {
namespace {

// The null "httpsPort" is deliberate: the web API test expects it to come back as null, not as the
// default 5001.
const std::string kConfig =
    R"({"hostname":"nas","httpPort":5000,"httpsPort":null,"sessions":[{"id":"S1","token":"T1","account":"admin"}]})";

TEST(DSMStandIn, SettingsFileIsWhatTheDetectorReads) {
  testing_support::TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // detector opens it.
  std::ofstream(dir.path() + "/DSM.json") << SettingsFile(5000, 5001);
  auto ports = ports::DatastoreDetector(dir.path() + "/DSM.json").Detect(base::Context::Background());
  ASSERT_TRUE(ports.ok());
  EXPECT_EQ(ports->HTTP, 5000);
  EXPECT_EQ(ports->HTTPS, 5001);
}

TEST(DSMStandIn, SessionCGIAnswersAsDSMDoes) {
  const char* cgi = std::getenv("DSM_AUTH_CGI");
  ASSERT_NE(cgi, nullptr);
  testing_support::TempDir dir;
  const std::string exe = dir.path() + "/authenticate.cgi";
  // The program looks for its sessions beside its own executable, found through /proc/self/exe.
  // That path resolves symbolic links, so a link here would lead back to the original's directory;
  // a copy is needed.
  std::filesystem::copy_file(cgi, exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  std::ofstream(exe + ".json") << kConfig;
  auto run = [&](const std::string& cookie, const std::string& token) {
    return testing_support::RunProgram(exe, {},
                                       {"REQUEST_METHOD=GET", "HTTP_COOKIE=" + cookie, "HTTP_X_SYNO_TOKEN=" + token,
                                        "QUERY_STRING=SynoToken=" + token, "REMOTE_ADDR=127.0.0.1"},
                                       dir.path());
  };
  // "id" comes second here, so this also covers skipping the space after ';'.
  const auto ok = run("lang=en; id=S1", "T1");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "admin\n");
  EXPECT_NE(run("id=S1", "wrong").exit_code, 0);
  // T1 is a real token, but of another session: the cookie picks the session and the token must
  // belong to it.
  EXPECT_NE(run("id=S2", "T1").exit_code, 0);
  EXPECT_NE(run("", "").exit_code, 0);
}

// The login CGI run as lighttpd runs it: the request in its environment, the body on its standard
// input. S2 can be signed into; S1, from a file written before passwords existed, cannot.
TEST(DSMStandIn, LoginCGIHandsOutTokensAndSignsIn) {
  const char* cgi = std::getenv("DSM_LOGIN_CGI");
  ASSERT_NE(cgi, nullptr);
  testing_support::TempDir dir;
  const std::string sessions = dir.path() + "/authenticate.cgi.json";
  // S1 and S2 share the account "admin" and S1 comes first without a password, so a sign-in has to
  // pass over it to reach S2.
  std::ofstream(sessions) << R"({"hostname":"nas","sessions":[{"id":"S1","token":"T1","account":"admin"},)"
                          << R"({"id":"S2","token":"T2","account":"admin","password":"p+w &x"},)"
                          << R"({"id":"S3","token":"T3","account":"guest","password":"other"}]})";
  const std::string form = "application/x-www-form-urlencoded";
  const std::string token2 = R"({"SynoToken":"T2","result":"success","success":true})";
  const std::string none = R"({"success":false,"error":{"code":119}})";
  const std::string page = "/webman/3rdparty/Corvane/index.html";
  const std::string failed = "/webman/signin.html?failed=1#failed";
  struct Case {
    const char* name;
    std::string method, cookie, type, body;
    // An empty status field expectation means the field must be absent, as a lookup of a missing
    // name gives "".
    std::string status, location, set_cookie, answer;
  };
  // The form value "p%2Bw+%26x" decodes to S2's password "p+w &x": %2B is a plus, the bare plus a
  // space and %26 an ampersand. Unescaping in the wrong order, or not at all, would fail the
  // sign-in rows.
  const std::vector<Case> cases = {
      {"token for the cookie's session", "GET", "lang=en; id=S2", "", "", "200 OK", "", "", token2},
      {"a session without a password still has its token", "GET", "id=S1", "", "", "200 OK", "", "",
       R"({"SynoToken":"T1","result":"success","success":true})"},
      {"unknown session", "GET", "id=S9", "", "", "200 OK", "", "", none},
      {"no cookie", "GET", "", "", "", "200 OK", "", "", none},
      {"a POST without credentials asks for the token", "POST", "id=S2", form, "", "200 OK", "", "", token2},
      {"a JSON POST asks for the token", "POST", "id=S2", "application/json", R"({"account":"admin"})", "200 OK", "",
       "", token2},
      {"credentials in another body form sign nobody in", "POST", "", "text/plain", "account=admin&passwd=p%2Bw+%26x",
       "200 OK", "", "", none},
      {"sign-in", "POST", "", form + "; charset=UTF-8", "account=admin&passwd=p%2Bw+%26x", "303 See Other", page,
       "id=S2; Path=/; HttpOnly; SameSite=Strict", ""},
      {"sign-in over another session's cookie", "POST", "id=S3", form, "passwd=p%2Bw+%26x&account=admin",
       "303 See Other", page, "id=S2; Path=/; HttpOnly; SameSite=Strict", ""},
      {"wrong password", "POST", "", form, "account=admin&passwd=p%2Bw", "303 See Other", failed, "", ""},
      {"another account's password", "POST", "", form, "account=admin&passwd=other", "303 See Other", failed, "", ""},
      {"empty password never matches a session without one", "POST", "", form, "account=admin&passwd=",
       "303 See Other", failed, "", ""},
      {"account alone", "POST", "", form, "account=admin", "303 See Other", failed, "", ""},
      {"malformed escape", "POST", "", form, "account=admin&passwd=p%2", "303 See Other", failed, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir.path() + "/body", std::ios::trunc) << c.body;
    // The shell only connects the body file to standard input: $0 is the CGI and $1 the file. exec
    // then replaces the shell, so the exit code is the CGI's own.
    const auto run = testing_support::RunProgram(
        "/bin/sh", {"-c", R"(exec "$0" < "$1")", cgi, dir.path() + "/body"},
        {"REQUEST_METHOD=" + c.method, "HTTP_COOKIE=" + c.cookie, "CONTENT_TYPE=" + c.type,
         "CONTENT_LENGTH=" + std::to_string(c.body.size()), "DSM_STANDIN_SESSIONS=" + sessions},
        dir.path());
    // A refused sign-in is still a proper answer, so every row expects exit code 0.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const size_t end = run.out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << run.out;
    std::map<std::string, std::string> fields;
    // The last field's line break is where the blank line was found, so eol equals end there and
    // at moves past it, ending the loop.
    for (size_t at = 0; at < end;) {
      const size_t eol = run.out.find("\r\n", at);
      const std::string line = run.out.substr(at, eol - at);
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
      at = eol + 2;
    }
    EXPECT_EQ(fields["Status"], c.status);
    EXPECT_EQ(fields["Location"], c.location);
    EXPECT_EQ(fields["Set-Cookie"], c.set_cookie);
    EXPECT_EQ(fields["Cache-Control"], "no-store");
    // Redirects have no body and so no type; the token and error answers are JSON.
    EXPECT_EQ(fields["Content-Type"], c.answer.empty() ? "" : "application/json");
    EXPECT_EQ(run.out.substr(end + 4), c.answer);
  }
}

TEST(DSMStandIn, WebAPIAnswersQueryAndExternal) {
  Config c;
  // A set error converts to true, so ASSERT_FALSE means decoding worked.
  ASSERT_FALSE(json::Decode(kConfig, c, json::Mode::kStrict));
  int port = 0;
  // Port 0 lets the system choose a free one, which comes back through port, so parallel runs do
  // not collide.
  auto listener = httpd::ListenLoopback(0, &port);
  ASSERT_TRUE(listener.ok());
  httpd::Server server(WebAPI(c));
  ASSERT_FALSE(server.Serve(std::move(*listener)));
  testing_support::TempDir dir;
  auto get = [&](const std::string& target, const std::string& headers) {
    const std::string out = dir.path() + "/out";
    // The single quotes keep the shell from treating '&' in the target as a command separator.
    const std::string cmd = "curl -sS --max-time 5 " + headers + " 'http://127.0.0.1:" + std::to_string(port) + target +
                            "' > " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return testing_support::ReadFile(out);
  };
  EXPECT_EQ(get("/webapi/query.cgi?api=SYNO.API.Info&version=1&method=query&query=SYNO.API.Auth", ""),
            R"({"data":{"SYNO.API.Auth":{"maxVersion":7,"minVersion":1,"path":"entry.cgi"}},"success":true})");
  EXPECT_EQ(get("/webapi/entry.cgi?SynoToken=T1&api=SYNO.Core.Web.DSM.External&method=get&version=1",
                "-H 'Cookie: id=S1' -H 'X-SYNO-TOKEN: T1'"),
            R"({"data":{"hostname":"nas","http_port":5000,"https_port":null},"success":true})");
  // The query still carries T1 and the cookie is valid; the missing X-SYNO-TOKEN header alone
  // causes the 119.
  EXPECT_EQ(get("/webapi/entry.cgi?SynoToken=T1&api=SYNO.Core.Web.DSM.External&method=get&version=1", "-H 'Cookie: id=S1'"),
            R"({"error":{"code":119},"success":false})");
  server.Close();
}

}  // namespace
}  // namespace dsm_standin
