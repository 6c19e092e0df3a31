// The connection methods called as the method table has them, over a temporary data directory,
// with a canned daemon on the control socket where the real path needs one.
#include "app/entry/connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "httpd/server.h"
#include "provider/fake.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace appentry {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Detection that succeeds with the pair 5000 and 5001 whatever host runs the tests, so nothing
// here needs a real DSM. The port mappings sent in the tests below use the same two numbers.
class FixedDetector : public ports::Detector {
 public:
  base::Result<ports::DSMPorts> Detect(const base::Context&) const override { return ports::DSMPorts{5000, 5001}; }
};

// The daemon's control socket answering each operation with a canned body, recording what it
// was asked.
class CannedDaemon {
 public:
  // Serving starts in the constructor, so the socket accepts requests once the object exists. The
  // handler runs on the server's side while the test thread calls Answer and Asked, which is why
  // it takes the mutex before it touches the shared containers.
  explicit CannedDaemon(const std::string& dir)
      : server_([this](httpd::Request& req) {
          base::Result<std::string> body = req.body.ReadUpTo(1 << 20);
          base::MutexLock lock(mu_);
          // Drops the leading slash, so a request for "/connect" finds the body given to
          // Answer("connect", ...).
          const std::string op = std::string(req.header.target()).substr(1);
          // One string holds the operation, a space and the raw body, as in "ping null". A body
          // that can't be read within the 1 MiB limit is recorded as empty, leaving the operation
          // and its space.
          asked_.push_back(op + " " + (body.ok() ? *body : ""));
          httpd::Reply reply;
          reply.response.result(httpd::http::status::ok);
          const auto it = answers_.find(op);
          // An operation with no canned body, ping included, still succeeds with a disconnected
          // status. Tests therefore set up just the answers they care about.
          reply.response.body() = it == answers_.end() ? R"({"status":{"provider":"multiple","state":"disconnected"}})"
                                                       : it->second;
          return reply;
        }) {
    // Binding a Unix socket doesn't create missing directories, so "connect" has to exist before
    // the listener is opened.
    fs::create_directories(dir + "/connect");
    auto listener = httpd::ListenUnix(dir + "/connect/control.sock");
    EXPECT_TRUE(listener.ok());
    if (listener.ok()) {
      // Serve returns an error value that is true on failure, so false means that serving has
      // started.
      EXPECT_FALSE(server_.Serve(std::move(*listener)));
    }
  }
  // Stops the server explicitly, so the socket goes quiet at a moment the test picks. The watch
  // test destroys the daemon in the middle of a call for this reason.
  ~CannedDaemon() { server_.Close(); }

  // Replaces the earlier body for the operation and stays in force until the next Answer for it.
  // Other operations keep theirs.
  void Answer(const std::string& op, const std::string& body) {
    base::MutexLock lock(mu_);
    answers_[op] = body;
  }
  // Returns a copy made under the lock, so a caller can walk it while further requests arrive. Two
  // calls may give different lists.
  std::vector<std::string> Asked() {
    base::MutexLock lock(mu_);
    return asked_;
  }

 private:
  base::Mutex mu_;
  std::map<std::string, std::string> answers_ GUARDED_BY(mu_);
  std::vector<std::string> asked_ GUARDED_BY(mu_);
  // Declared last, so it is built after the mutex and the containers its handler uses and
  // destroyed before them.
  httpd::Server server_;
};

class ConnectionMethods : public ::testing::Test {
 protected:
  // Points the methods at this test's own directory and detector. The config keeps a plain pointer
  // to the detector, which is a fixture member and so lives as long as the config.
  void SetUp() override {
    config = BuildConfig();
    config.DataDir = dir.path();
    config.PortDetector = &detector;
  }

  // The data, or "code: message".
  base::Result<Json> Call(const std::string& method, const std::string& params) {
    // Builds the method table anew for each call, so no handler object carries over to the next
    // one. What the tests see persist has gone through the data directory or the daemon, much as
    // it does between app processes that serve one request apiece.
    for (const api::Route& route : Routes(config)) {
      if (route.method != method) continue;
      // Invokes the handler directly with an administrator as caller. The server's authentication
      // and level check are not part of these tests.
      base::Result<json::OrderedValue> v = route.handler(base::Context::Background(), admin, params);
      if (!v.ok()) return v.error();
      // Parsing into nlohmann::json sorts object members by name, whatever order the handler wrote
      // them in. Expected texts compared with a later dump must therefore list members
      // alphabetically.
      return Json::parse(json::Dump(*v));
    }
    return base::NewError("no such method");
  }
  // Folds success and failure into one string, so a test can compare either with a single
  // EXPECT_EQ. A failure reads "code: message", a success is compact JSON.
  std::string Answer(const std::string& method, const Json& params) {
    base::Result<Json> r = Call(method, params.dump());
    return r.ok() ? r->dump() : r.error().message();
  }

  std::string file(const std::string& name) const { return testing_support::ReadFile(dir.path() + "/" + name); }
  // The mode is set with chmod after writing because a new file's mode depends on the umask and
  // truncating an existing file keeps its old mode. The mode matters: the last test has a marker
  // refused for its mode alone.
  void write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
  }
  // Enables DSM's HTTPS port in the port settings, as the app's port methods do.
  void enableDSMHTTPS() {
    // Goes through the method itself, so the stored settings have the form the app writes. A
    // failing ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(Call("ports.dsmset", R"({"id":"dsm-https","enabled":true,"confirmExposure":true})").ok(), true);
  }

  testing_support::TempDir dir;
  FixedDetector detector;
  Config config;
  const api::Caller admin{{"admin", true}, true};
};

// Members stand in alphabetical order because Answer dumps a sorted object. A change of order here
// would break the text comparison.
const std::string kDisconnectedDemo = R"({"provider":"fake","shareUrl":"","simulation":true,"state":"disconnected"})";
const std::string kConnectedDemo = std::string(R"({"provider":"fake","shareUrl":")") + provider::kDemoShareURL +
                                   R"(","simulation":true,"state":"connected"})";

// No CannedDaemon is created, so a step that needed the control socket would fail. The steps share
// one directory and build on each other: refused connects, a good one, then status, check, forget
// and disconnect.
TEST_F(ConnectionMethods, TheDemoNeedsNoDaemon) {
  EXPECT_EQ(Answer("connection.status", Json::object()), kDisconnectedDemo);
  EXPECT_FALSE(fs::exists(dir.path() + "/active-provider"));

  // Two wrong tokens, two answers: "test-nope" gets the generic refusal, "trial" the one that
  // names the demo token. The check after them shows that neither wrote a demo state.
  EXPECT_EQ(Answer("connection.connect", {{"provider", "fake"}, {"token", "test-nope"}}),
            "provider_unavailable: connector or connection settings unavailable");
  EXPECT_EQ(Answer("connection.connect", {{"provider", "fake"}, {"token", "trial"}}),
            "invalid_demo_token: use the displayed test code");
  EXPECT_FALSE(fs::exists(dir.path() + "/connection.json"));

  EXPECT_EQ(Answer("connection.connect", {{"provider", "fake"}, {"token", "trial-linkup"}}), kConnectedDemo);
  EXPECT_EQ(file("active-provider"), "fake");
  // Compared as parsed JSON, so member order and spacing in the file are free while an extra or
  // missing member still fails.
  EXPECT_EQ(Json::parse(file("connection.json")),
            Json::parse(std::string(R"({"schema":1,"provider":"fake","connection":{"connected":true,"shareUrl":")") +
                        provider::kDemoShareURL + R"("}})"));
  EXPECT_EQ(Answer("connection.status", Json::object()), kConnectedDemo);
  // In demo mode a check of a real provider reports "not-checked" instead of failing for want of a
  // daemon.
  EXPECT_EQ(Answer("connection.check", {{"provider", "tailscale"}}),
            R"({"externalVerified":false,"provider":"tailscale","state":"not-checked"})");
  // Forgetting a provider in demo mode answers as status does.
  EXPECT_EQ(Answer("connection.forget", {{"provider", "ipv6"}}), kConnectedDemo);
  EXPECT_EQ(Answer("connection.disconnect", Json::object()), kDisconnectedDemo);
  EXPECT_EQ(Answer("connection.status", Json::object()), kDisconnectedDemo);
  for (const char* name : {"active-provider", "connection.json", "mutation.lock", "connection.lock"}) {
    struct stat st {};
    // lstat looks at the entry itself. A symbolic link in place of one of these files would show
    // its own mode, 0777 on Linux, and fail the comparison below.
    ASSERT_EQ(::lstat((dir.path() + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// The daemon is running here on purpose. The generic refusal has the same text as the answer when
// the daemon is down, so the empty request list at the end is what proves that these refusals come
// from the checks before it.
TEST_F(ConnectionMethods, RefusalsAskTheDaemonNothingAndChangeNothing) {
  CannedDaemon daemon(dir.path());
  // Starting from the demo marker makes a premature switch visible: a successful connect to a real
  // provider would turn it into "multiple".
  write("active-provider", "fake");
  const std::string generic = "provider_unavailable: connector or connection settings unavailable";
  const std::string confirm = "provider_unavailable: administrator exposure confirmation required";
  const std::string notEnabled = "provider_unavailable: this connection service is not enabled in this build";
  // Holds the ids "custom-0" to "custom-16".
  const Json seventeen = [] {
    Json ids = Json::array();
    for (int i = 0; i < 17; ++i) ids.push_back("custom-" + std::to_string(i));
    return ids;
  }();
  struct Case {
    std::string name, method;
    Json params;
    // The trailing ": " marks answers that go on with the JSON reader's own words, which the test
    // leaves open.
    std::string answer;  // ending in ": ", a prefix
  };
  // The table also fixes the order of the checks. IPv6 without confirmation gets the confirmation
  // text although no port is enabled either, and with confirmation it gets on to "ports_required".
  // An empty serviceIds list is refused for tailscale and the demo, so giving the member counts,
  // not its contents. The demo case has the right token, which leaves the services as its one
  // fault.
  const std::vector<Case> cases = {
      {"services for tailscale", "connection.connect",
       {{"provider", "tailscale"}, {"serviceIds", Json::array()}}, "bad_request: invalid services"},
      {"services for the demo", "connection.connect",
       {{"provider", "fake"}, {"token", "trial-linkup"}, {"serviceIds", Json::array()}},
       "bad_request: invalid services"},
      {"17 services", "connection.connect",
       {{"provider", "ipv6"}, {"confirmExposure", true}, {"serviceIds", seventeen}}, "bad_request: invalid services"},
      {"a long token", "connection.connect", {{"provider", "netbird"}, {"token", std::string(4097, 'a')}},
       "bad_request: token too long"},
      {"a mode for tailscale", "connection.connect", {{"provider", "tailscale"}, {"mode", "quick"}}, generic},
      {"a login server for netbird", "connection.connect",
       {{"provider", "netbird"}, {"loginServer", "https://hs.example.com"}}, generic},
      {"a management URL for tailscale", "connection.connect",
       {{"provider", "tailscale"}, {"managementUrl", "https://nb.example.com"}}, generic},
      {"a subdomain for ipv6", "connection.connect",
       {{"provider", "ipv6"}, {"confirmExposure", true}, {"subdomain", "nas"}}, generic},
      {"cloudflare unconfirmed", "connection.connect", {{"provider", "cloudflare"}, {"mode", "quick"}}, confirm},
      {"ipv6 unconfirmed", "connection.connect", {{"provider", "ipv6"}}, confirm},
      {"funnel unconfirmed", "connection.connect",
       {{"provider", "tailscale"},
        {"funnel", true},
        {"mappings", {{{"localPort", 5001}, {"protocol", "https"}, {"publicPort", 443}}}}},
       confirm},
      {"ipv6 with a token", "connection.connect",
       {{"provider", "ipv6"}, {"confirmExposure", true}, {"token", "x"}}, generic},
      {"ipv6 with funnel", "connection.connect", {{"provider", "ipv6"}, {"confirmExposure", true}, {"funnel", true}},
       generic},
      {"ipv6 without a service port", "connection.connect", {{"provider", "ipv6"}, {"confirmExposure", true}},
       "ports_required: enable a resolved service port before connecting"},
      {"a Headscale server over http", "connection.connect",
       {{"provider", "tailscale"},
        {"loginServer", "http://hs.example.com"},
        {"mappings", {{{"localPort", 5000}, {"protocol", "http"}, {"publicPort", 443}}}}},
       "bad_request: invalid Headscale login server"},
      {"funnel on port 80", "connection.connect",
       {{"provider", "tailscale"},
        {"funnel", true},
        {"confirmExposure", true},
        {"mappings", {{{"localPort", 5000}, {"protocol", "http"}, {"publicPort", 80}}}}},
       "bad_request: funnel supports ports 443, 8443 and 10000"},
      {"tailscale without mappings", "connection.connect", {{"provider", "tailscale"}},
       "bad_request: choose one to sixteen port mappings"},
      {"a bad subdomain", "connection.connect",
       {{"provider", "cloudflare"}, {"mode", "domain"}, {"subdomain", "a.b"}, {"confirmExposure", true}},
       "cloudflare_invalid_subdomain: the name must be one label such as nas"},
      {"a bad Cloudflare token", "connection.connect",
       {{"provider", "cloudflare"}, {"mode", "token"}, {"token", "x"}, {"confirmExposure", true}},
       "invalid_cloudflare_token: invalid Cloudflare tunnel token"},
      {"an unusual NetBird server", "connection.connect",
       {{"provider", "netbird"}, {"token", "setup-key"}, {"managementUrl", "https://nb.example.com"}},
       "management_confirmation_required: NetBird: management_confirmation_required"},
      {"no provider", "connection.connect", {{"token", "trial-linkup"}}, notEnabled},
      {"a provider in another case", "connection.connect", {{"provider", "Tailscale"}}, notEnabled},
      {"an unknown member", "connection.connect", {{"provider", "fake"}, {"tokens", "x"}},
       "bad_request: invalid params: "},
      {"trailing data", "connection.status", "{}{}", "bad_request: invalid params: "},
      {"disconnecting the demo by name", "connection.disconnect", {{"provider", "fake"}},
       "bad_request: unknown provider"},
      {"forgetting nothing", "connection.forget", Json::object(), "bad_request: unknown provider"},
      {"checking an unknown provider", "connection.check", {{"provider", "wireguard"}},
       "bad_request: unknown provider"},
      {"an unknown member in a check", "connection.check", {{"provider", "ipv6"}, {"deep", true}},
       "bad_request: invalid params: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A string in params is sent as it stands. "{}{}" is not one JSON value, so it can't be built
    // as an object, and dumping the string would wrap it in quotes.
    base::Result<Json> r = Call(c.method, c.params.is_string() ? c.params.get<std::string>() : c.params.dump());
    const std::string answer = r.ok() ? r->dump() : r.error().message();
    if (c.answer.ends_with(": ")) {
      EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    // Checked after every case, inside the trace, so a failure names the case that changed the
    // files.
    EXPECT_EQ(file("active-provider"), "fake");
    EXPECT_FALSE(fs::exists(dir.path() + "/connection.json"));
  }
  // Covers the whole table at once, pings included. On failure the printed list shows which
  // operations were sent.
  EXPECT_TRUE(daemon.Asked().empty()) << ::testing::PrintToString(daemon.Asked());
}

// Follows one data directory from no daemon through connects, refusals, disconnects and checks
// back to the demo. Later steps rely on the marker and port settings that earlier ones left.
TEST_F(ConnectionMethods, TheRealPathGoesThroughTheDaemon) {
  const Json tailscale = {{"provider", "tailscale"},
                          {"mappings", {{{"localPort", 5000}, {"protocol", "http"}, {"publicPort", 443}}}}};
  // The daemon down: refused after the checks, nothing written.
  EXPECT_EQ(Answer("connection.connect", tailscale), "provider_unavailable: connector or connection settings unavailable");
  EXPECT_FALSE(fs::exists(dir.path() + "/active-provider"));

  CannedDaemon daemon(dir.path());
  daemon.Answer("connect", R"({"status":{"provider":"tailscale","state":"connecting","attemptId":7}})");
  const std::string connected = Answer("connection.connect", tailscale);
  // The daemon wraps its reply in "status", while the method's answer has "state" at the top
  // level, so the wrapper is taken off on the way.
  EXPECT_EQ(Json::parse(connected)["state"], "connecting") << connected;
  // The marker tells the demo from the daemon and doesn't name the provider, so a tailscale
  // connect writes "multiple".
  EXPECT_EQ(file("active-provider"), "multiple");
  // A connect costs two requests, a ping and then the operation. The refused attempt above isn't
  // counted, since this daemon didn't exist yet.
  ASSERT_EQ(daemon.Asked().size(), 2u);
  EXPECT_EQ(daemon.Asked()[0], "ping null");
  // Cuts off the leading "connect " to leave the JSON body. Token and hostname reach the daemon as
  // empty strings although the caller gave neither, while absent flags such as funnel are left
  // out.
  EXPECT_EQ(Json::parse(daemon.Asked()[1].substr(std::string("connect ").size())),
            Json::parse(R"({"provider":"tailscale","mappings":[{"localPort":5000,"protocol":"http","publicPort":443}],)"
                        R"("token":"","hostname":""})"));

  // IPv6 with a resolved port, confirmed.
  enableDSMHTTPS();
  // Without the HTTPS port enabled just before, this call would end in "ports_required", as it
  // does in the refusals test.
  ASSERT_TRUE(Call("connection.connect", R"({"provider":"ipv6","confirmExposure":true})").ok());
  EXPECT_EQ(daemon.Asked().back(), R"(connect {"provider":"ipv6","confirmExposure":true,"token":"","hostname":""})");

  // Coded refusals of the daemon keep their code; other failures are the generic text.
  daemon.Answer("connect", R"({"code":"connection_enabled","error":"disconnect first"})");
  // The canned reply still has HTTP status 200, so the code and error in its body are what make it
  // a refusal.
  EXPECT_EQ(Answer("connection.connect", tailscale), "connection_enabled: disconnect first");
  daemon.Answer("forget", R"({"error":"something odd"})");
  EXPECT_EQ(Answer("connection.forget", {{"provider", "ipv6"}}),
            "provider_unavailable: connector or connection settings unavailable");

  // Disconnect names the provider, or nothing for every provider.
  Answer("connection.disconnect", {{"provider", "ipv6"}});
  // The two answers are dropped because the requests they caused are what is tested, read back
  // from the end of the list.
  Answer("connection.disconnect", Json::object());
  const std::vector<std::string> asked = daemon.Asked();
  // Guards the index below: with fewer than two entries, size() - 2 would wrap round to a huge
  // unsigned number.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[asked.size() - 2], R"(disconnect {"provider":"ipv6"})");
  EXPECT_EQ(asked.back(), "disconnect {}");

  daemon.Answer("check", R"({"check":{"provider":"ipv6","state":"reachable","externalVerified":true}})");
  // A check's reply is wrapped in "check" instead of "status", and is unwrapped in the same way.
  EXPECT_EQ(Json::parse(Answer("connection.check", {{"provider", "ipv6"}}))["state"], "reachable");
  daemon.Answer("status", R"({"status":{"provider":"multiple","state":"connected"}})");
  EXPECT_EQ(Json::parse(Answer("connection.status", Json::object()))["state"], "connected");

  // Back to the demo while a provider still stops: refused, the demo state untouched.
  daemon.Answer("disconnect", R"({"status":{"provider":"multiple","state":"connected","connections":[)"
                              R"({"provider":"ipv6","state":"disconnecting"}]}})");
  // Connecting the demo first has the daemon disconnect its providers. The canned reply still
  // lists ipv6 as "disconnecting", and that entry holds the switch back.
  EXPECT_EQ(Answer("connection.connect", {{"provider", "fake"}, {"token", "trial-linkup"}}),
            "disconnect_busy: a connection is still stopping; try again shortly");
  // The demo's files are written after the daemon has let go, so a refused switch leaves the
  // marker at "multiple" and can be tried again.
  EXPECT_FALSE(fs::exists(dir.path() + "/connection.json"));
  EXPECT_EQ(file("active-provider"), "multiple");
  // Once it has stopped, the demo takes over.
  daemon.Answer("disconnect", R"({"status":{"provider":"multiple","state":"disconnected"}})");
  EXPECT_EQ(Answer("connection.connect", {{"provider", "fake"}, {"token", "trial-linkup"}}), kConnectedDemo);
  EXPECT_EQ(file("active-provider"), "fake");
}

TEST_F(ConnectionMethods, AWatchedStatusAnswersWhenTheDaemonStopsOrTheWatchEnds) {
  // Writing the marker by hand sends status to the daemon without a connect first.
  write("active-provider", "multiple");
  // Held by pointer so that the second half can destroy it during a call.
  auto daemon = std::make_unique<CannedDaemon>(dir.path());
  daemon->Answer("status", R"({"status":{"provider":"multiple","state":"connected"}})");
  // Held for the watch while the daemon answers, then the status of its end.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Json::parse(Answer("connection.status", {{"watchMs", 1200}}))["state"], "connected");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  const std::vector<std::string> asked = daemon->Asked();
  // At least two pings in 1200 ms show that the daemon is polled during the watch, not asked once
  // at its end.
  EXPECT_GE(std::count(asked.begin(), asked.end(), "ping null"), 2);
  // The status request comes after the pings, so the answer describes the end of the watch and not
  // its start.
  EXPECT_EQ(asked.back(), "status null");
  // The daemon stops during the watch: answered within a ping's interval, not at the watch's end.
  std::thread stop([&] {
    // Gives the call below time to begin its watch before the socket closes. The main thread
    // leaves the daemon pointer alone until the join, so the reset needs no lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    daemon.reset();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Answer("connection.status", {{"watchMs", 30000}}),
            "provider_unavailable: connector or connection settings unavailable");
  // The bound is far below the 30 seconds asked for, yet wide enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A thread still joinable when destroyed ends the program, and this one refers to a local
  // variable, so it is joined here.
  stop.join();
  // A negative number, 50001 and a number in quotes are refused as bad params, before a watch
  // could hold the call. Searching with rfind from position 0 is a prefix test.
  for (const Json& bad : {Json{{"watchMs", -1}}, Json{{"watchMs", 50001}}, Json{{"watchMs", "1"}}}) {
    EXPECT_EQ(Answer("connection.status", bad).rfind("bad_request: invalid params", 0), 0u) << bad;
  }
}

TEST_F(ConnectionMethods, ABadDemoStateOrMarkerIsRefusedAndKept) {
  // A state the methods accept. The size and link cases reuse it so that the contents can't be the
  // reason for the refusal.
  const std::string good = std::string(R"({"schema":1,"provider":"fake","connection":{"connected":true,"shareUrl":")") +
                           provider::kDemoShareURL + R"("}})";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::string path = dir.path() + "/connection.json";
  // Each case departs from a good state in one way. Padding with spaces up to 4,097 bytes keeps
  // the JSON valid, so the size is what gets refused. The FIFO has no writer, so a plain blocking
  // open for reading would hang the test instead of failing it.
  const std::vector<Case> cases = {
      {"an extra member", [&] { write("connection.json", R"({"schema":1,"provider":"fake","x":1,"connection":{"connected":false,"shareUrl":""}})"); }},
      {"another share URL", [&] { write("connection.json", R"({"schema":1,"provider":"fake","connection":{"connected":true,"shareUrl":"https://evil.example.com/"}})"); }},
      {"4,097 bytes", [&] { write("connection.json", good + std::string(4097 - good.size(), ' ')); }},
      {"a link", [&] {
         // The target is a good state with mode 0600, which leaves the link itself as the fault.
         write("real.json", good);
         fs::create_symlink(dir.path() + "/real.json", path);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  const std::vector<std::pair<std::string, Json>> calls = {
      {"connection.status", Json::object()},
      {"connection.connect", {{"provider", "fake"}, {"token", "trial-linkup"}}},
      {"connection.disconnect", Json::object()},
      {"connection.forget", {{"provider", "netbird"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Clears the previous case's entry. A link is removed itself and its target stays.
    fs::remove(path, ignored);
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    // Read just for a regular file, since reading the FIFO would block. For the link and the FIFO
    // the text stays empty and the comparison at the end is skipped.
    const std::string content = fs::is_regular_file(fs::symlink_status(path)) ? file("connection.json") : "";
    for (const auto& [method, params] : calls) {
      EXPECT_EQ(Answer(method, params), "settings_unavailable: package settings are unavailable") << method;
    }
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    // An unchanged inode and mode show that the entry wasn't replaced by a new file, as a write
    // followed by a rename would do. The text comparison below catches rewriting in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (!content.empty()) {
      EXPECT_EQ(file("connection.json"), content);
    }
  }

  // A marker saying something else stops every method, demo or real.
  fs::remove(path);
  // The marker must match exactly: another name, a trailing newline and an empty file are all
  // refused. An empty marker is not a missing one, which the demo test starts from without
  // trouble.
  for (const std::string& marker : {std::string("Tailscale"), std::string("fake\n"), std::string()}) {
    SCOPED_TRACE("marker \"" + marker + "\"");
    write("active-provider", marker);
    for (const auto& [method, params] : calls) {
      EXPECT_EQ(Answer(method, params), "settings_unavailable: package settings are unavailable") << method;
    }
    // Check is refused for the marker too, and with this text, although no daemon runs here that
    // it could have asked.
    EXPECT_EQ(Answer("connection.check", {{"provider", "ipv6"}}), "settings_unavailable: package settings are unavailable");
    EXPECT_EQ(file("active-provider"), marker);
  }
  // A marker anyone may write is not the package's.
  write("active-provider", "fake", 0644);
  // The text "fake" is valid and the same helper's default of 0600 is accepted elsewhere, so the
  // mode 0644 decides this refusal.
  EXPECT_EQ(Answer("connection.status", Json::object()), "settings_unavailable: package settings are unavailable");
}

}  // namespace
}  // namespace appentry
