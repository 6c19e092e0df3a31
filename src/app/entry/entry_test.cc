/*
 * Exercises the app's entry both whole and in parts. RunMain feeds Main through pipes and collects
 * its status, output and log, which covers a start outside CGI and a request without a session.
 * The remaining tests call BuildConfig, the handlers from Routes and retryingAuth directly, with a
 * scripted authenticator standing in for DSM. The method table test picks handlers by position, so
 * it depends on the order it has just checked.
 */
#include "app/entry/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "app/entry/cgi.h"
#include "base/fd.h"
#include "dsm/errors.h"

namespace appentry {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs Main with `env` and `body` on standard input; its exit status, output and log.
struct Ran {
  int status;
  std::string out, log;
};
// Everything runs on one thread. The body is written before Main starts reading and the output is
// read after Main returns, so both must fit in a pipe's buffer or the write would block for good.
Ran RunMain(std::vector<std::string> env, const std::string& body = "") {
  auto in = base::Pipe();
  auto out = base::Pipe();
  auto log = base::Pipe();
  [[maybe_unused]] ssize_t w = ::write(in->second.Get(), body.data(), body.size());
  // Closing the write end gives Main an end of input after the body.
  in->second.Reset();
  const int status = Main(env, in->first.Get(), out->second.Get(), log->second.Get());
  // The write ends of both pipes must be closed before draining. While one stayed open, read would
  // wait for more instead of returning 0.
  out->second.Reset();
  log->second.Reset();
  const auto drain = [](int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
  };
  return {status, drain(out->first.Get()), drain(log->first.Get())};
}

// CONTENT_LENGTH is worked out from this body, so the same text has to be passed to RunMain.
// Entries in extra go to the end of the list, and Main's own lookup takes the first match for a
// name.
std::vector<std::string> CGI(const std::string& body, std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {"GATEWAY_INTERFACE=CGI/1.1",     "REQUEST_METHOD=POST",
                                  "SCRIPT_NAME=/webman/3rdparty/Corvane/app.cgi", "CONTENT_TYPE=application/json",
                                  "CONTENT_LENGTH=" + std::to_string(body.size()), "HTTP_ORIGIN=https://nas:5001", "HTTP_HOST=nas:5001",
                                  "REMOTE_ADDR=192.0.2.7",         "REMOTE_PORT=50123"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

TEST(AppMain, OutsideCGI) {
  const Ran r = RunMain({"PATH=/usr/bin:/bin"});
  // Status 2 sets a start outside CGI apart from a failed setup, which gives 1. Nothing goes to
  // standard output, since there is no request to answer.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.log, std::string("Corvane ") + Version() +
                       ": this program runs as the package's DSM CGI; open the app from the DSM main menu.\n");
}

TEST(AppMain, ARequestWithoutASessionStartsNothing) {
  const std::string body = R"({"method":"app.status"})";
  const Ran r = RunMain(CGI(body), body);
  // A refusal is still a served request: the exit status is 0 and the HTTP status 200, and the
  // error code is in the JSON body.
  EXPECT_EQ(r.status, 0) << r.log;
  // The blank line that ends the headers. The body starts four characters further on.
  const size_t split = r.out.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << r.out;
  const std::string head = r.out.substr(0, split);
  EXPECT_EQ(head.rfind("Status: 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Cache-Control: no-store"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Content-Type-Options: nosniff"), std::string::npos) << head;
  const Json answer = Json::parse(r.out.substr(split + 4));
  EXPECT_EQ(answer["error"]["code"], "session_required") << answer.dump();
}

TEST(AppEntry, VersionAndConfig) {
  EXPECT_TRUE(re2::RE2::FullMatch(Version(), R"(\d+\.\d+\.\d+-\d{4})")) << Version();
  const Config c = BuildConfig();
  EXPECT_EQ(c.PackageID, "Corvane");
  EXPECT_EQ(c.DataDir, "/var/packages/Corvane/var");
  // The default inventory text is empty, so it isn't decoded and not even the package name is
  // filled in.
  EXPECT_TRUE(c.HelperInventory.Package.empty());
  // An inventory for another build is kept only as "this package, nothing else".
  const Config other = BuildConfig(R"({"package":"Corvane","version":"9.9.9-9999","protocol":1,"payloadDigest":")" +
                                   std::string(64, 'a') + R"(","registryDigest":")" + std::string(64, 'b') + R"("})");
  // The package matches and the version doesn't. The name survives and the version is cleared, so
  // the foreign inventory can't pass for this build's.
  EXPECT_EQ(other.HelperInventory.Package, "Corvane");
  EXPECT_TRUE(other.HelperInventory.Version.empty());
}

TEST(AppEntry, TheMethodTable) {
  const std::vector<api::Route> routes = Routes(BuildConfig());
  std::vector<std::string> names;
  for (const api::Route& r : routes) {
    names.push_back(r.method);
    EXPECT_EQ(r.level, api::policy::administrators) << r.method;
  }
  // Compares names and order together, so a method added, dropped or moved shows up here. The
  // indexes 4 and 5 used below stand for integration.status and app.status.
  EXPECT_EQ(names, (std::vector<std::string>{"binaries.status", "binaries.check", "binaries.update", "binaries.rollback",
                                             "integration.status", "app.status", "connection.status",
                                             "connection.connect", "connection.disconnect", "connection.check",
                                             "connection.forget", "external.get", "ipv6.status", "network.status",
                                             "network.refresh", "ports.list",
                                             "ports.upsert", "ports.delete", "ports.dsmset"}));
  const api::Caller admin({"alice", true}, true);
  const base::Context bg = base::Context::Background();
  // integration.status takes no params; with this build's empty inventory it reads nothing.
  EXPECT_EQ(base::json::Dump(*routes[4].handler(bg, admin, "")),
            R"({"state":"not-enabled","reason":"not-requested","packageRunning":"unknown","scheduler":"not-probed"})");
  EXPECT_EQ(routes[4].handler(bg, admin, R"({"x":1})").error().message().rfind("bad_request: invalid params: ", 0), 0u);
  EXPECT_EQ(routes[4].handler(bg, admin, "{}{}").error().message(), "bad_request: invalid params: trailing data");

  // The text "ignored" isn't JSON. It passes because app.status doesn't decode its params.
  const Json status = Json::parse(base::json::Dump(*routes[5].handler(bg, admin, "ignored")));
  EXPECT_EQ(status["user"], "alice");
  EXPECT_EQ(status["admin"], true);
  EXPECT_EQ(status["process"]["uid"], ::getuid());
#if defined(__x86_64__)
  EXPECT_EQ(status["platform"], "linux/amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(status["platform"], "linux/arm64");
#elif defined(__arm__)
  EXPECT_EQ(status["platform"], "linux/arm");
#else
  ADD_FAILURE() << "a processor the package is not built for: " << status["platform"];
#endif
  // Twenty characters are a UTC time in whole seconds: ten for the date, one for the T, eight for
  // the time and one for the Z.
  EXPECT_EQ(status["time"].get<std::string>().size(), 20u);
}

// Fails the first `fails` calls with `failure` and then lets alice in. With fails = 2, calls 1 and
// 2 fail and call 3 succeeds. Resetting calls to 0 starts the script again.
class Flaky : public api::Authenticator {
 public:
  base::Result<api::Identity> Authenticate(const api::Request&) override {
    ++calls;
    if (calls <= fails) return failure;
    return api::Identity{"alice", true};
  }
  int calls = 0;
  int fails = 0;
  base::Error failure;
};

TEST(AppEntry, OnlyFailuresOfDSMToAnswerAreRetried) {
  auto flaky = std::make_shared<Flaky>();
  retryingAuth retrying(flaky, 20ms);
  api::Request r;
  // Two failures are the most that three attempts can absorb. They cost two pauses of 20 ms, hence
  // the 40 ms expected below.
  flaky->fails = 2;
  flaky->failure = dsm::ErrAdministratorUnverified;
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(retrying.Authenticate(r).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 40ms);
  EXPECT_EQ(flaky->calls, 3);
  flaky->calls = 0;
  // Five failures outlast the three attempts, so the count shows where the retries stop.
  flaky->fails = 5;
  EXPECT_FALSE(retrying.Authenticate(r).ok());
  EXPECT_EQ(flaky->calls, 3);
  // Here fails is still 5, so a wrongly retried refusal would raise the count above 1. Each error
  // is wrapped with "gate: " to show that it is recognised inside another one.
  for (const base::Error& refusal : {dsm::ErrNoSession, dsm::ErrAdministratorRequired, dsm::ErrAppPrivilegeDenied}) {
    flaky->calls = 0;
    flaky->failure = base::Errorf("gate: {}", refusal);
    EXPECT_FALSE(retrying.Authenticate(r).ok());
    EXPECT_EQ(flaky->calls, 1) << refusal.message();
  }
  // A request that ends stops the retries at once.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call. The first attempt is made all the same, and the ended context then
  // stops the pause, so the count is 1 although this failure is one that is retried.
  cancel.Cancel();
  r.ctx = ended;
  flaky->calls = 0;
  flaky->failure = dsm::ErrAdministratorUnverified;
  EXPECT_FALSE(retrying.Authenticate(r).ok());
  EXPECT_EQ(flaky->calls, 1);
}

}  // namespace
}  // namespace appentry
