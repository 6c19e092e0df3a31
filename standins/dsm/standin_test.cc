#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ports/store.h"
#include "standins/dsm/dsm.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace dsm_standin {
namespace {

const std::string kConfig =
    R"({"hostname":"nas","httpPort":5000,"httpsPort":null,"sessions":[{"id":"S1","token":"T1","account":"admin"}]})";

TEST(DSMStandIn, SettingsFileIsWhatTheDetectorReads) {
  testing_support::TempDir dir;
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
  std::filesystem::copy_file(cgi, exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  std::ofstream(exe + ".json") << kConfig;
  auto run = [&](const std::string& cookie, const std::string& token) {
    return testing_support::RunProgram(exe, {},
                                       {"REQUEST_METHOD=GET", "HTTP_COOKIE=" + cookie, "HTTP_X_SYNO_TOKEN=" + token,
                                        "QUERY_STRING=SynoToken=" + token, "REMOTE_ADDR=127.0.0.1"},
                                       dir.path());
  };
  const auto ok = run("lang=en; id=S1", "T1");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "admin\n");
  EXPECT_NE(run("id=S1", "wrong").exit_code, 0);
  EXPECT_NE(run("id=S2", "T1").exit_code, 0);
  EXPECT_NE(run("", "").exit_code, 0);
}

TEST(DSMStandIn, WebAPIAnswersQueryAndExternal) {
  Config c;
  ASSERT_FALSE(json::Decode(kConfig, c, json::Mode::kStrict));
  int port = 0;
  auto listener = httpd::ListenLoopback(0, &port);
  ASSERT_TRUE(listener.ok());
  httpd::Server server(WebAPI(c));
  ASSERT_FALSE(server.Serve(std::move(*listener)));
  testing_support::TempDir dir;
  auto get = [&](const std::string& target, const std::string& headers) {
    const std::string out = dir.path() + "/out";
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
  EXPECT_EQ(get("/webapi/entry.cgi?SynoToken=T1&api=SYNO.Core.Web.DSM.External&method=get&version=1", "-H 'Cookie: id=S1'"),
            R"({"error":{"code":119},"success":false})");
  server.Close();
}

}  // namespace
}  // namespace dsm_standin
