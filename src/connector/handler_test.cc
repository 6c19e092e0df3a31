/*
 * Drives the control socket handler through a real HTTP server on a Unix socket in a temporary
 * directory and compares the raw answers byte for byte. A request goes from Served through the
 * server and handler into a fake controller, which records the call under its mutex and returns a
 * canned result. The tests then check both the answer and the recorded calls; an empty call list
 * shows that a request was answered without the controller. Canned values are set under that same
 * mutex, which must be released before a request is sent.
 */
#include "connector/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "base/mutex.h"
#include "connector/errors.h"
#include "testing/unix_http.h"

namespace connector {
namespace {

using testing_support::RawRequest;
using testing_support::RawResponse;

// Not an empty object: fields marked json::kAlways are written even when they are zero or empty.
// Answers that have no controller status carry this one.
const std::string kZeroStatus = json::Encode(Status{});

// Records every call; answers with canned values.
class FakeController : public Controller {
 public:
  // Keeps a copy of the decoded request for the test to inspect. Unless a test sets
  // connect_result, the answer is the zero status without an error.
  StatusResult Connect(const base::Context&, const Request& request) override {
    base::MutexLock lock(mu);
    calls.push_back("connect " + request.Provider);
    last_request = request;
    return connect_result;
  }
  // The state differs from the "scoped" one of DisconnectProvider, so the answer itself tells
  // which of the two calls the handler chose.
  StatusResult Disconnect() override {
    base::MutexLock lock(mu);
    calls.push_back("disconnect");
    return StatusResult{Named("after-disconnect"), base::OK()};
  }
  // The return type is qualified because inside the class the plain name Status means this method.
  connector::Status Status() override {
    base::MutexLock lock(mu);
    calls.push_back("status");
    return current;
  }
  base::Error Stop() override {
    base::MutexLock lock(mu);
    calls.push_back("stop");
    return stop_error;
  }

  static connector::Status Named(const std::string& state) {
    connector::Status s;
    s.Provider = kProviderMultiple;
    s.State = state;
    return s;
  }

  // Public so that tests can set the canned values. Holding it while posting would block the
  // server's call into the controller, and the test would wait for an answer that cannot come.
  base::Mutex mu;
  connector::Status current GUARDED_BY(mu) = Named("current");
  std::vector<std::string> calls GUARDED_BY(mu);
  Request last_request GUARDED_BY(mu);
  StatusResult connect_result GUARDED_BY(mu);
  base::Error stop_error GUARDED_BY(mu);
};

// Adds the optional capabilities. FakeController leaves the Has... methods at their inherited
// answers, so the pair covers the handler with and without them.
class FullController : public FakeController {
 public:
  bool HasDisconnectProvider() const override { return true; }
  bool HasForget() const override { return true; }
  bool HasCheck() const override { return true; }
  StatusResult DisconnectProvider(const std::string& provider) override {
    base::MutexLock lock(mu);
    calls.push_back("disconnect " + provider);
    return StatusResult{Named("scoped"), base::OK()};
  }
  StatusResult Forget(const base::Context&, const std::string& provider) override {
    base::MutexLock lock(mu);
    calls.push_back("forget " + provider);
    return StatusResult{Named("forgotten"), base::OK()};
  }
  // Returns a result and an error together, so the answer has to carry the check's own code as
  // well as the error's code and text.
  CheckOutcome Check(const base::Context&, const std::string& provider) override {
    base::MutexLock lock(mu);
    calls.push_back("check " + provider);
    CheckResult r;
    r.Provider = provider;
    r.State = kCheckFailed;
    r.Code = "not_connected";
    return CheckOutcome{r, ErrNotConnected};
  }
};

template <typename C>
class Served {
 public:
  // The handler keeps a reference to `controller` and the callback captures `this`, so both
  // `controller` and `shutdowns` are declared before server_: they exist before it and are
  // destroyed after it.
  explicit Served(NetworkTest network = nullptr)
      : server_(Handler(controller, [this] { ++shutdowns; }, std::move(network))) {
    socket = dir_.path() + "/control.sock";
    auto listener = httpd::ListenUnix(socket);
    EXPECT_TRUE(listener.ok());
    EXPECT_FALSE(server_.Serve(std::move(*listener)));
  }
  ~Served() { server_.Close(); }

  RawResponse Post(const std::string& path, const std::string& body, const std::string& headers = "") {
    return RawRequest(socket, "POST", path, body, headers);
  }
  std::vector<std::string> Calls() {
    base::MutexLock lock(controller.mu);
    return controller.calls;
  }

  C controller;
  // Atomic because the shutdown callback runs on the server's side while the test thread reads the
  // count.
  std::atomic<int> shutdowns{0};
  std::string socket;

 private:
  testing_support::TempDir dir_;
  httpd::Server server_;
};

// Builds the expected answer: Body("invalid request") gives {"error":"invalid
// request","status":{...}} and a newline, and an empty error leaves its key out. The error text is
// inserted without escaping, so it must not contain quotes or backslashes.
std::string Body(const std::string& error, const Status& status = Status{}) {
  std::string out = "{";
  if (!error.empty()) out += R"("error":")" + error + R"(",)";
  return out + R"("status":)" + json::Encode(status) + "}\n";
}

TEST(Handler, OnlyPostIsServed) {
  Served<FullController> s;
  for (const char* method : {"GET", "PUT", "DELETE", "HEAD"}) {
    const RawResponse r = RawRequest(s.socket, method, "/status", "");
    EXPECT_EQ(r.status, 405) << method;
    // An answer to HEAD carries no body, so only its status and headers can be compared.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "POST required\n");
    }
    EXPECT_NE(r.headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  }
  EXPECT_TRUE(s.Calls().empty());
}

// An unknown path is not an HTTP error: it answers 200 with the error in the JSON body. No prefix,
// trailing slash or change of case is forgiven.
TEST(Handler, PathsMatchExactly) {
  Served<FullController> s;
  for (const char* path : {"/status/", "/STATUS", "/", "/statusx", "/binaries/x"}) {
    const RawResponse r = s.Post(path, "{}");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, Body("unknown control action")) << path;
    EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos);
  }
  EXPECT_TRUE(s.Calls().empty());
}

// "/ping" answers the zero status without asking the controller, so the single recorded call comes
// from "/status".
TEST(Handler, PingAndStatus) {
  Served<FullController> s;
  EXPECT_EQ(s.Post("/ping", "garbage that is ignored").body, Body(""));
  EXPECT_EQ(s.Post("/status", "").body, Body("", FakeController::Named("current")));
  EXPECT_EQ(s.Calls(), std::vector<std::string>{"status"});
}

TEST(Handler, EveryStatusAnswerShowsTheStatusOfItsMoment) {
  Served<FullController> s;
  connector::Status peers = FakeController::Named("connected");
  peers.PeersOnline = 0;  // known and zero: differs from unknown
  connector::Status listed = peers;
  listed.Connections.push_back(FakeController::Named("connected"));
  connector::Status generation = listed;
  generation.Generation = 7;  // not part of the answer
  // Since the handler keeps its last status answer, the order matters: a repeat, a change and a
  // return to an earlier status, then steps that differ only in some fields. From `listed` to
  // `generation` the records compare unequal but encode to the same JSON.
  const connector::Status sequence[] = {
      FakeController::Named("current"), FakeController::Named("current"), FakeController::Named("connecting"),
      FakeController::Named("current"), Status{}, peers, FakeController::Named("connected"), listed, generation,
      peers,
  };
  size_t asked = 0;
  for (const connector::Status& status : sequence) {
    {
      base::MutexLock lock(s.controller.mu);
      s.controller.current = status;
    }
    EXPECT_EQ(s.Post("/status", "").body, Body("", status)) << "answer " << asked;
    ++asked;
    // Keeping the last answer may save encoding but not the call: even the repeated "current" must
    // add one.
    EXPECT_EQ(s.Calls().size(), asked) << "the controller is asked for every answer";
  }
}

TEST(Handler, StrictBodiesRefusedWithoutReachingTheController) {
  Served<FullController> s;
  // Longer than kConnectBodyLimit, so the cut falls inside the token string and leaves JSON that
  // does not end. The 5,000 letters below do the same to kSelectorBodyLimit.
  const std::string big_connect = R"({"provider":"ipv6","token":")" + std::string(70000, 'a') + R"("})";
  // Covers unknown keys, anything after the first value, wrong types, empty and cut bodies, and
  // providers that cannot be selected. "/forget" refuses an absent or empty provider, which
  // "/disconnect" accepts as meaning all of them.
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/connect", R"({"provider":"ipv6","extra":1})"},
      {"/connect", R"({"provider":"ipv6"}{"provider":"ipv6"})"},
      {"/connect", R"({"provider":"ipv6"} x)"},
      {"/connect", R"({"mappings":[{"localPort":1.5}]})"},
      {"/connect", R"({"funnel":"yes"})"},
      {"/connect", ""},
      {"/connect", big_connect},
      {"/disconnect", R"({"provider":"ipv6","x":1})"},
      {"/disconnect", R"({"provider":")" + std::string(5000, 'a') + R"("})"},
      {"/forget", R"({"provider":""})"},
      {"/forget", "null"},
      {"/forget", "{}"},
      {"/check", R"({"provider":"multiple"})"},
      {"/check", R"({"provider":""})"},
      {"/check", R"([])"},
  };
  for (const Case& c : cases) {
    const RawResponse r = s.Post(c.path, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Body("invalid request")) << c.path << " " << c.body.substr(0, 60);
  }
  EXPECT_TRUE(s.Calls().empty());
}

TEST(Handler, LimitCutsTheBodyRatherThanRefusingItsSize) {
  // Only the first 65,537 bytes are read: a value that ends within them, followed by blanks,
  // is accepted.
  Served<FullController> s;
  // The value takes 19 bytes, so the 65,537 bytes read hold all of it and 65,518 blanks; the rest
  // of the 70,019 is not looked at.
  const std::string body = R"({"provider":"ipv6"})" + std::string(70000, ' ');
  EXPECT_EQ(s.Post("/connect", body).body, Body(""));
  EXPECT_EQ(s.Calls(), std::vector<std::string>{"connect ipv6"});
}

TEST(Handler, ConnectDecodesTheRequestAndKeepsCodes) {
  Served<FullController> s;
  {
    base::MutexLock lock(s.controller.mu);
    s.controller.connect_result = StatusResult{FakeController::Named("connecting"), ErrConnectBusy};
  }
  const RawResponse r = s.Post(
      "/connect",
      R"({"provider":"tailscale","serviceIds":["dsm-https"],"mappings":[{"localPort":5001,"protocol":"https","publicPort":443}],"funnel":true,"token":"t"})");
  // The status is kept beside the error, and the keys come in the order code, error, status.
  // Errors without a code, as in Body, have no "code" key.
  EXPECT_EQ(r.body, R"({"code":"connect_busy","error":"a connection is still starting; try again shortly","status":)" +
                        json::Encode(FakeController::Named("connecting")) + "}\n");
  base::MutexLock lock(s.controller.mu);
  EXPECT_EQ(s.controller.last_request.ServiceIDs, std::vector<std::string>{"dsm-https"});
  EXPECT_EQ(s.controller.last_request.Mappings, (std::vector<PortMapping>{{5001, "https", 443}}));
  EXPECT_TRUE(s.controller.last_request.Funnel);
  EXPECT_EQ(s.controller.last_request.Token, "t");
}

TEST(Handler, ChunkedBodiesAreRead) {
  Served<FullController> s;
  // Chunk sizes are hexadecimal: 6 bytes, then d for 13, then 0 to end. The split falls inside the
  // key "provider", so decoding works only on the joined chunks.
  const RawResponse r = s.Post("/connect", "6\r\n{\"prov\r\nd\r\nider\":\"ipv6\"}\r\n0\r\n\r\n",
                               "Transfer-Encoding: chunked\r\n");
  EXPECT_EQ(r.body, Body(""));
  EXPECT_EQ(s.Calls(), std::vector<std::string>{"connect ipv6"});
}

TEST(Handler, DisconnectAllOrOne) {
  Served<FullController> s;
  // null, an empty object and an empty provider all select the unscoped disconnect.
  EXPECT_EQ(s.Post("/disconnect", "null").body, Body("", FakeController::Named("after-disconnect")));
  EXPECT_EQ(s.Post("/disconnect", "{}").body, Body("", FakeController::Named("after-disconnect")));
  EXPECT_EQ(s.Post("/disconnect", R"({"provider":""})").body, Body("", FakeController::Named("after-disconnect")));
  EXPECT_EQ(s.Post("/disconnect", R"({"provider":"netbird"})").body, Body("", FakeController::Named("scoped")));
  EXPECT_EQ(s.Calls(), (std::vector<std::string>{"disconnect", "disconnect", "disconnect", "disconnect netbird"}));
}

TEST(Handler, MissingCapabilitiesAnswerTheirErrors) {
  Served<FakeController> s;
  EXPECT_EQ(s.Post("/disconnect", R"({"provider":"netbird"})").body, Body("scoped disconnect unavailable"));
  EXPECT_EQ(s.Post("/forget", R"({"provider":"netbird"})").body, Body("forgetting services unavailable"));
  EXPECT_EQ(s.Post("/check", R"({"provider":"netbird"})").body, Body("connection checks unavailable"));
  EXPECT_TRUE(s.Calls().empty());
}

TEST(Handler, CheckAnswersTheResultFirst) {
  Served<FullController> s;
  // A check outcome brings no status, so the zero status follows. "checkedAt" and "attempts" are
  // empty here and therefore left out of the result.
  EXPECT_EQ(s.Post("/check", R"({"provider":"tailscale"})").body,
            R"({"check":{"provider":"tailscale","state":"failed","code":"not_connected","externalVerified":false},)"
            R"("code":"not_connected","error":"the connection is not running","status":)" +
                kZeroStatus + "}\n");
  EXPECT_EQ(s.Post("/forget", R"({"provider":"ipv6"})").body, Body("", FakeController::Named("forgotten")));
}

TEST(Handler, ShutdownStopsThenAnswersThenEnds) {
  Served<FullController> s;
  {
    base::MutexLock lock(s.controller.mu);
    s.controller.stop_error = base::NewError("provider did not stop");
  }
  // A failed stop is reported with the current status and must not end the daemon: the shutdown
  // callback stays uncalled and the request can be repeated.
  EXPECT_EQ(s.Post("/shutdown", "").body, Body("provider did not stop", FakeController::Named("current")));
  EXPECT_EQ(s.shutdowns, 0);
  {
    base::MutexLock lock(s.controller.mu);
    s.controller.stop_error = base::OK();
  }
  EXPECT_EQ(s.Post("/shutdown", "").body, Body("", FakeController::Named("current")));
  EXPECT_EQ(s.shutdowns, 1);
  // The status is asked for after the stop, so the answer shows what the stop led to, also when it
  // failed.
  EXPECT_EQ(s.Calls(), (std::vector<std::string>{"stop", "status", "stop", "status"}));
}

TEST(Handler, RealCurlClientIsAnswered) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
  Served<FullController> s;
  testing_support::TempDir out;
  // With --unix-socket the host name in the URL is not resolved. The body goes through a file
  // because std::system returns only the exit status.
  const std::string cmd = "curl -sS --max-time 5 --unix-socket " + s.socket +
                          " -X POST -d '{\"provider\":\"ipv6\",\"extra\":1}' http://connector/connect > " +
                          out.path() + "/body";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string body;
  {
    FILE* f = std::fopen((out.path() + "/body").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) body.append(buf, n);
    std::fclose(f);
  }
  EXPECT_EQ(body, Body("invalid request"));
}

}  // namespace
}  // namespace connector

namespace connector {
namespace {

TEST(Handler, NetworkBodiesAreStrict) {
  std::vector<bool> asked;
  Served<FullController> s([&asked](bool refresh) {
    asked.push_back(refresh);
    return json::OrderedValue{{"state", refresh ? "running" : "not-run"}};
  });
  EXPECT_EQ(s.Post("/network", R"({"refresh":false})").body,
            R"({"network":{"state":"not-run"},"status":)" + json::Encode(Status{}) + "}\n");
  EXPECT_EQ(s.Post("/network", R"({"refresh":true})").body,
            R"({"network":{"state":"running"},"status":)" + json::Encode(Status{}) + "}\n");
  // "refresh" must be present, be a JSON boolean and stand alone; there is no default for a
  // missing or null one.
  for (const char* bad : {"", "{}", "null", R"({"refresh":1})", R"({"refresh":"true"})",
                          R"({"refresh":null})", R"({"refresh":true,"provider":"ipv6"})",
                          R"({"refresh":true} {})"}) {
    EXPECT_EQ(s.Post("/network", bad).body, Body("invalid request")) << bad;
  }
  // Only the limit's bytes are read: a value that goes on past them is cut.
  EXPECT_EQ(s.Post("/network", R"({"refresh":)" + std::string(kNetworkBodyLimit, ' ') + "true}").body,
            Body("invalid request"));
  // Only the two valid bodies reached the network test, and their answers carried the zero status
  // without a call to the controller.
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
  EXPECT_TRUE(s.Calls().empty());
}

TEST(Handler, NetworkWithoutATest) {
  Served<FullController> s;
  // The body is valid on purpose, so the answer can only be about the absent network test.
  EXPECT_EQ(s.Post("/network", R"({"refresh":false})").body, Body("network test unavailable"));
}

}  // namespace
}  // namespace connector
