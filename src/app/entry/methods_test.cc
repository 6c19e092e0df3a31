// The port, IPv6, external-settings and binary methods, called as the method table has them.
#include "app/entry/methods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "binaries/manager.h"
#include "httpd/server.h"
#include "standins/dsm/dsm.h"
#include "testing/unix_http.h"

namespace appentry {
namespace {

using Json = nlohmann::json;

// A detector the tests steer through `http`: 0 makes detection fail, another value is reported as
// DSM's HTTP port beside a fixed 5001. The config holds a pointer to it, so a change shows in the
// next call.
class FixedDetector : public ports::Detector {
 public:
  base::Result<ports::DSMPorts> Detect(const base::Context&) const override {
    if (http == 0) return ports::ErrNotDetected;
    return ports::DSMPorts{http, 5001};
  }
  int http = 5000;
};

// A web server on a loopback port of its own, counting its requests.
struct Web {
  // The handler captures `this`, so a Web has to stay where it was built. If the port cannot be
  // opened, `ok` stays false and no request is ever counted.
  explicit Web(httpd::Handler handler, int want_port = 0)
      : server([this, handler = std::move(handler)](httpd::Request& r) {
          ++hits;
          return handler(r);
        }) {
    port = want_port;
    base::Result<base::UniqueFd> listener = httpd::ListenLoopback(want_port, &port);
    // Serve returns an error, which tests false on success, hence the negation.
    if (listener.ok()) ok = !server.Serve(std::move(*listener));
  }
  // Atomic because requests are served while the test's own thread reads the count.
  std::atomic<int> hits{0};
  int port = 0;
  bool ok = false;
  // Declared last so that it is destroyed first, while the counter its handler uses still exists.
  httpd::Server server;
};

// Runs methods through the real route table with a temporary data directory, a steered detector
// and a recorded binary hook. Tests change the fixture's members between calls to choose the next
// outcome.
class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = BuildConfig();
    config.DataDir = dir.path();
    config.PortDetector = &detector;
    // Captures the fixture rather than copying values, so a `binary_error` set later takes effect.
    // The call is recorded before the error is returned, so failing calls are listed too.
    config.BinaryControl = [this](const base::Context&, const std::string& action,
                                  const std::string& product) -> base::Result<binaries::Status> {
      calls.push_back(action + " " + product);
      if (binary_error) return binary_error;
      binaries::Status s;
      s.Product = product;
      return s;
    };
  }
  // Finds the route by name and calls whichever of its two handler kinds is set. `r` must be given
  // for a route with a requestHandler, such as "external.get", since it is dereferenced there.
  base::Result<Json> Call(const std::string& method, const std::string& params, const api::Request* r = nullptr) {
    // The routes are built anew for each call because handlers copy the config; a table kept from
    // SetUp would miss a later change such as clearing BinaryControl.
    for (const api::Route& route : Routes(config)) {
      if (route.method != method) continue;
      base::Result<json::OrderedValue> v = route.handler ? route.handler(base::Context::Background(), admin, params)
                                                         : route.requestHandler(base::Context::Background(), admin, *r, params);
      if (!v.ok()) return v.error();
      // Goes through the text form, so the tests compare the JSON a page would read.
      return Json::parse(json::Dump(*v));
    }
    return base::NewError("no such method");
  }
  // "ok", or the error's message in the form "code: text", which lets one comparison check both.
  std::string Code(const std::string& method, const std::string& params) {
    base::Result<Json> r = Call(method, params);
    return r.ok() ? "ok" : r.error().message();
  }

  testing_support::TempDir dir;
  FixedDetector detector;
  Config config;
  std::vector<std::string> calls;
  base::Error binary_error;
  const api::Caller admin{{"admin", true}, true};
};

TEST_F(MethodsTest, Binaries) {
  ASSERT_TRUE(Call("binaries.update", R"({"product":"tailscale"})").ok());
  EXPECT_EQ(Code("binaries.update", R"({"product":"cloudflare"})"), "bad_request: unknown binary");
  EXPECT_EQ(Code("binaries.status", R"({"product":"Tailscale"})"), "bad_request: unknown binary");
  // rfind with position 0 tests for a prefix; the decoder's own wording after it is left open.
  EXPECT_EQ(Code("binaries.status", R"({"product":"netbird","x":1})").rfind("bad_request: invalid params: ", 0), 0u);
  // Only the first of the four calls reached the hook, which shows that bad names and bad params
  // are refused before it.
  EXPECT_EQ(calls, std::vector<std::string>{"update tailscale"});
  struct Case {
    base::Error error;
    const char* answer;
  } cases[] = {
      {binaries::ErrOperationBusy, "binary_busy: binary operation already in progress"},
      {binaries::ErrNoPrevious, "binary_no_previous: no previous version to roll back to"},
      {base::NewError("socket gone"), "binary_failed: binary operation failed; inspect status"},
  };
  for (const Case& c : cases) {
    // The last case is an error the method does not know, and "socket gone" must not show in the
    // answer.
    binary_error = c.error;
    EXPECT_EQ(Code("binaries.rollback", R"({"product":"netbird"})"), c.answer);
  }
  // The real client, with no daemon behind the socket.
  config.BinaryControl = nullptr;
  EXPECT_EQ(Code("binaries.rollback", R"({"product":"netbird"})"), "binary_failed: binary operation failed; inspect status");
}

TEST_F(MethodsTest, Ports) {
  base::Result<Json> listed = Call("ports.list", "");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(Code("ports.list", R"({"x":1})").rfind("bad_request: invalid params: ", 0), 0u);
  // 5001 is the second port FixedDetector reports. The clash is refused even though the mapping
  // asks to be disabled.
  EXPECT_EQ(Code("ports.upsert", R"({"name":"Clash","protocol":"tcp","port":5001,"enabled":false,"confirmExposure":false})"),
            "port_conflict: port conflicts with another TCP service");
  // The same mapping is sent twice; only confirmExposure differs, so the confirmation alone
  // decides between this refusal and the success below.
  EXPECT_EQ(Code("ports.upsert", R"({"name":"Photos","protocol":"http","port":8080,"enabled":true,"confirmExposure":false})"),
            "port_confirmation_required: administrator must confirm service exposure");
  base::Result<Json> added =
      Call("ports.upsert", R"({"name":"Photos","protocol":"http","port":8080,"enabled":true,"confirmExposure":true})");
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(Code("ports.delete", R"({"id":"nope"})"), "bad_request: invalid port settings");
  EXPECT_EQ(Code("ports.dsmset", R"({"id":"dsm-https","enabled":true,"confirmExposure":true})"), "ok");
  // From here on detection fails, so a switch like the one just accepted is now refused.
  detector.http = 0;
  EXPECT_EQ(Code("ports.dsmset", R"({"id":"dsm-http","enabled":true,"confirmExposure":true})"),
            "port_detection_unavailable: DSM ports could not be detected; mappings are suspended");
  EXPECT_EQ(portError(base::NewError("disk full")).message(), "port_settings_unavailable: port settings are unavailable");
  // IPv6 answers from this process alone, with no daemon.
  base::Result<Json> v6 = Call("ipv6.status", "");
  // `http` is still 0 here: the IPv6 status answers even while DSM's ports cannot be detected.
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  EXPECT_TRUE(v6->is_object());
}

TEST_F(MethodsTest, ExternalSettingsGoOnlyToDSMsOwnPort) {
  dsm_standin::Config dsm_config;
  dsm_config.Sessions = {{"S1", "T1", "admin"}};
  Web dsm(dsm_standin::WebAPI(dsm_config));
  // Only this server is required to be up. The one on 5000 may fail to open when the port is
  // taken, and its count then simply stays 0.
  ASSERT_TRUE(dsm.ok);
  // Something else where DSM's port used to be, when that port is free here.
  Web squatter([](httpd::Request&) { return httpd::PlainText(boost::beast::http::status::ok, "{}"); }, 5000);
  // Moves the detected port away from the default 5000, so a handler that assumed 5000 would reach
  // the other server.
  detector.http = dsm.port;
  api::Request r;
  r.header.set("Cookie", "id=S1");
  r.header.set("X-SYNO-TOKEN", "T1");
  base::Result<Json> got = Call("external.get", "", &r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->dump(), R"({"hostname":"nas","http_port":5000,"https_port":5001})");
  r.header.set("X-SYNO-TOKEN", "wrong");
  EXPECT_EQ(Call("external.get", "", &r).error().message(), "external_unavailable: DSM external settings could not be read");
  detector.http = 0;
  // Taken after the two reads above, so the comparison covers just the call with failed detection,
  // which must send nothing.
  const int before = dsm.hits;
  EXPECT_EQ(Call("external.get", "", &r).error().message(), "external_unavailable: DSM external settings could not be read");
  EXPECT_EQ(dsm.hits, before);
  EXPECT_EQ(squatter.hits, 0);
}

}  // namespace
}  // namespace appentry

namespace appentry {
namespace {

TEST_F(MethodsTest, NetworkMethodsForwardToTheDaemon) {
  std::vector<bool> asked;
  base::Error failure;
  config.NetworkTest = [&](const base::Context&, bool refresh) -> base::Result<nettest::Report> {
    asked.push_back(refresh);
    if (failure) return failure;
    nettest::Report r;
    // The state mirrors the flag, so each answer shows which value its route passed.
    r.State = refresh ? nettest::kRunning : nettest::kNotRun;
    return r;
  };
  base::Result<Json> status = Call("network.status", "");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["state"], "not-run");
  // A report with no providers gives an empty array rather than null or a missing key.
  EXPECT_EQ((*status)["providers"], Json::array());
  base::Result<Json> refresh = Call("network.refresh", "{}");
  ASSERT_TRUE(refresh.ok());
  EXPECT_EQ((*refresh)["state"], "running");
  // One hook call per request, with false for status and true for refresh.
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
  EXPECT_EQ(Code("network.refresh", R"({"refresh":true})"), "bad_request: invalid params: unknown key \"refresh\"");
  failure = base::NewError("connector service unavailable");
  // The hook's own message is replaced by the page's general one.
  EXPECT_EQ(Code("network.status", ""), "network_test_unavailable: the network test is unavailable");
}

// NetworkTest is not set here, so the calls go to the control socket in the temporary directory,
// where no daemon listens.
TEST_F(MethodsTest, NetworkMethodsWithoutTheDaemon) {
  EXPECT_EQ(Code("network.status", ""), "network_test_unavailable: the network test is unavailable");
  EXPECT_EQ(Code("network.refresh", ""), "network_test_unavailable: the network test is unavailable");
}

}  // namespace
}  // namespace appentry
