// libFuzzer target: control socket requests through the daemon's real routing: the control
// handler over a controller that records what reaches it, and the binary service under
// "/binaries/" over a manager with no releases. The first byte picks the route (by its value),
// the rest is the POST body. Every answer is a JSON object with a status; a connect request
// that reaches the controller encodes to bytes that decode strictly to the same request.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "binaries/manager.h"
#include "binaries/service.h"
#include "connector/errors.h"
#include "connector/handler.h"
#include "fuzz/fuzz_support.h"

namespace {

using base::Result;
using fuzz::Require;
namespace json = base::json;

class Recording final : public connector::Controller {
 public:
  connector::StatusResult Connect(const base::Context&, const connector::Request& request) override {
    connects.push_back(request);
    return {Status(), base::OK()};
  }
  connector::StatusResult Disconnect() override { return {Status(), base::OK()}; }
  connector::Status Status() override {
    connector::Status s;
    s.State = connector::kStateDisconnected;
    return s;
  }
  base::Error Stop() override { return base::OK(); }
  bool HasDisconnectProvider() const override { return true; }
  bool HasForget() const override { return true; }
  bool HasCheck() const override { return true; }
  connector::StatusResult DisconnectProvider(const std::string& provider) override {
    providers.push_back(provider);
    return {Status(), base::OK()};
  }
  connector::StatusResult Forget(const base::Context&, const std::string& provider) override {
    providers.push_back(provider);
    return {Status(), base::OK()};
  }
  connector::CheckOutcome Check(const base::Context&, const std::string& provider) override {
    providers.push_back(provider);
    connector::CheckResult r;
    r.Provider = provider;
    r.State = connector::kCheckFailed;
    return {r, connector::ErrNotConnected};
  }

  std::vector<connector::Request> connects;
  std::vector<std::string> providers;
};

// No release is ever found.
class NoReleases final : public binaries::Source {
 public:
  Result<binaries::Release> Latest(const base::Context&, const std::string&) override {
    return base::NewError("no releases here");
  }
  Result<std::string> Download(const base::Context&, const binaries::Release&, const std::string&) override {
    return base::NewError("no downloads here");
  }
};

const std::vector<std::string> kRoutes = {
    "/connect",          "/status",          "/disconnect",     "/forget",           "/check",
    "/ping",             "/shutdown",        "/unknown",        "/binaries/status",  "/binaries/check",
    "/binaries/update",  "/binaries/rollback", "/binaries/other", "/binaries/",       "/connect?x=1",
};

struct World {
  Recording controller;
  httpd::Handler control = connector::Handler(controller, [] {});
  NoReleases source;
  binaries::Manager manager{fuzz::FreshDir("binaries"), source};
  binaries::Service service{manager, nullptr};
  World() { (void)service.Close(); }  // jobs are refused: the body rules are what is fuzzed
};

World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = world();
  w.controller.connects.clear();
  w.controller.providers.clear();
  const std::string& target = kRoutes[data[0] % kRoutes.size()];

  httpd::RequestHeader header;
  header.method(httpd::http::verb::post);
  header.target(target);
  httpd::StringBodyReader body(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  httpd::Request req{header, body, base::Context::Background()};
  const httpd::Reply reply = target.rfind("/binaries/", 0) == 0 ? w.service.ServeHTTP(req) : w.control(req);

  Require(reply.response.result() == httpd::http::status::ok, "every POST is answered with 200");
  Result<json::Value> answer = json::Parse(reply.response.body());
  Require(answer.ok() && answer->is_object() && answer->contains("status"), "the answer is an object with a status");

  for (const connector::Request& r : w.controller.connects) {
    const std::string encoded = json::Encode(r);
    connector::Request again;
    Require(!json::Decode(encoded, again, json::Mode::kStrict) && again == r, "a received connect request round-trips");
  }
  for (const std::string& p : w.controller.providers) Require(!p.empty(), "a provider operation names its provider");
  return 0;
}
