/*
 * Turns one CGI request into one answer of the app. Main builds the Config, wraps the DSM session
 * in the entry gate and then in the retries, hands the method table to the API server and lets
 * ServeCGI run the request through it. Handlers get their settings from the Config given to
 * Routes, and those that take params decode them strictly. A failure while setting up is logged
 * and ends the process with status 1 before the request is served.
 */
#include "app/entry/entry.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/api/permissions.h"
#include "app/entry/cgi.h"
#include "app/entry/connection.h"
#include "app/entry/methods.h"
#include "base/clock.h"
#include "base/strings.h"
#include "dsm/auth.h"
#include "dsm/bridge.h"
#include "dsm/bridge_images.h"
#include "dsm/errors.h"
#include "dsm/gate.h"
#include "sdk/api/policy.h"

namespace appentry {

using base::Error;
using base::Result;

namespace {

// Fixes the administrators level in one place, so a method added through this helper can't be
// registered without it.
api::Route route(const std::string& method, api::Handler handler) {
  api::Route r;
  r.method = method;
  r.level = api::policy::administrators;
  r.handler = std::move(handler);
  return r;
}

// Loops because write may take just part of the text. An error or a zero result ends it silently,
// so log lines are best effort and don't change the exit status.
void writeAll(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Searches the list passed in, not the process environment, and takes the first match. Requiring
// '=' right after the name keeps "GATEWAY" from matching "GATEWAY_INTERFACE=CGI/1.1". A variable
// set to nothing looks the same as an absent one.
std::string getenv(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return "";
}

}  // namespace

Config BuildConfig(const std::string& inventory_text) {
  Config c;
  c.PackageID = kPackageID;
  c.Version = Version();
  c.DataDir = "/var/packages/" + c.PackageID + "/var";
  // Empty text, the default, skips the decoding and leaves the inventory with no package name at
  // all.
  if (!inventory_text.empty()) {
    helper::Inventory inv;
    // Decode returns an error that is true on failure. Text that doesn't decode and text for
    // another package or version end alike: the inventory is reset, dropping fields already filled
    // in, and keeps just this package's name.
    if (json::Decode(inventory_text, inv, json::Mode::kStrict) || inv.Package != c.PackageID ||
        inv.Version != c.Version) {
      inv = helper::Inventory{};
      inv.Package = c.PackageID;
    }
    c.HelperInventory = inv;
  }
  return c;
}

Result<api::Identity> retryingAuth::Authenticate(const api::Request& request) {
  // The first attempt is made before the loop, so three attempts have at most two pauses between
  // them, 500 ms in all with the default of 250 ms.
  Result<api::Identity> last = next_->Authenticate(request);
  for (int attempt = 1;; ++attempt) {
    // base::Is also recognises these refusals inside a wrapping error. They are answers from DSM,
    // and asking again would just delay them.
    if (last.ok() || attempt == 3 || base::Is(last.error(), dsm::ErrNoSession) ||
        base::Is(last.error(), dsm::ErrAdministratorRequired) || base::Is(last.error(), dsm::ErrAppPrivilegeDenied)) {
      return last;
    }
    // Wait is true when the request's context has ended. The caller then gets the last
    // authentication failure, not a cancellation error.
    if (request.ctx.Wait(pause_)) return last;
    last = next_->Authenticate(request);
  }
}

Error decodeParamsValue(const std::string& params, const std::function<Error(const json::Value&)>& into) {
  const std::string text = params.empty() ? "{}" : params;
  Result<json::Value> value = json::Parse(text);
  if (!value.ok()) {
    // One value followed by more is the trailing-data case; anything else is the reader's own.
    nlohmann::json first;
    // The arguments false here and in the call below make bad input return false instead of
    // throwing, and let the reader stop after one complete value. For "{}{}" it accepts the first
    // "{}" and the answer is "trailing data".
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(first, false);
    if (nlohmann::json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, false)) {
      return api::BadRequest("invalid params: trailing data");
    }
    return api::BadRequest("invalid params: " + value.error().message());
  }
  // Reached with well-formed JSON, so an error here is about its members or types. It gets the
  // same "invalid params: " prefix as a syntax error.
  if (Error err = into(*value)) return api::BadRequest("invalid params: " + err.message());
  return base::OK();
}

json::OrderedValue appStatus(const Config& config, const api::Caller& caller) {
  json::OrderedValue v = json::OrderedValue::object();
  v["package"] = config.PackageID;
  v["version"] = config.Version;
  v["user"] = caller.User();
  v["admin"] = caller.Admin();
  v["process"] = {{"uid", ::getuid()}, {"gid", ::getgid()}};
  v["platform"] = "linux/" + std::string(dsm::ownArchitecture());
#if defined(__clang__)
  // Joined by the compiler from two adjacent string literals, as is the gcc text below.
  v["compiler"] = "clang " __clang_version__;
#else
  v["compiler"] = "gcc " __VERSION__;
#endif
  v["time"] = base::FormatRFC3339(base::SystemClock().Now());
  return v;
}

// The handlers written out here copy the config, so they stay usable after the caller's object is
// gone. The order of the table is fixed by a test.
std::vector<api::Route> Routes(const Config& config) {
  std::vector<api::Route> routes;
  for (const char* action : {"status", "check", "update", "rollback"}) {
    routes.push_back(route(std::string("binaries.") + action, binaryMethod(config, action)));
  }
  routes.push_back(route("integration.status", [config](const base::Context& ctx, const api::Caller&,
                                                        const std::string& params) -> Result<json::OrderedValue> {
    // An empty field list decoded strictly refuses any member, while absent params and "{}" pass.
    noParams p;
    if (Error err = decodeParams(params, p)) return err;
    return json::ToValue(helper::Client(config.HelperInventory).Status(ctx));
  }));
  // The params argument has no name and isn't decoded, so this method answers whatever is sent in
  // it.
  routes.push_back(route("app.status", [config](const base::Context&, const api::Caller& caller,
                                                const std::string&) -> Result<json::OrderedValue> {
    return appStatus(config, caller);
  }));
  routes.push_back(route("connection.status", connectionStatus(config)));
  routes.push_back(route("connection.connect", connectionConnect(config)));
  routes.push_back(route("connection.disconnect", connectionDisconnect(config)));
  routes.push_back(route("connection.check", connectionCheck(config)));
  routes.push_back(route("connection.forget", connectionForget(config)));
  // Built by hand because it fills requestHandler where the route helper fills handler. The level
  // must therefore be set here as well.
  api::Route external;
  external.method = "external.get";
  external.level = api::policy::administrators;
  external.requestHandler = externalGet(config);
  routes.push_back(external);
  routes.push_back(route("ipv6.status", ipv6Status(config)));
  routes.push_back(route("network.status", networkMethod(config, false)));
  routes.push_back(route("network.refresh", networkMethod(config, true)));
  routes.push_back(route("ports.list", portsList(config)));
  routes.push_back(route("ports.upsert", portsUpsert(config)));
  routes.push_back(route("ports.delete", portsDelete(config)));
  routes.push_back(route("ports.dsmset", portsDSMSet(config)));
  return routes;
}

int Main(const std::vector<std::string>& env, int in, int out, int log) {
  const std::string prefix = std::string(kPackageID) + ": ";
  const auto logLine = [log, prefix](const std::string& line) { writeAll(log, prefix + line + "\n"); };
  // Tested before anything else is set up, so a start from a shell gets a hint on the log and
  // status 2.
  if (getenv(env, "GATEWAY_INTERFACE").empty()) {
    writeAll(log, std::string(kPackageID) + " " + Version() +
                      ": this program runs as the package's DSM CGI; open the app from the DSM main menu.\n");
    return 2;
  }
  const Config config = BuildConfig();
  dsm::SetBridgeFallbackDir("/var/packages/" + config.PackageID + "/tmp");

  auto session = std::make_shared<dsm::Authenticator>();
  session->Timeout = std::chrono::seconds(10);
  Result<std::shared_ptr<api::Authenticator>> gate = dsm::NewEntryGate(session, kEntryMode, config.PackageID, config.DataDir);
  if (!gate.ok()) {
    logLine("entry gate: " + gate.error().message());
    return 1;
  }
  // The server is given the address of this object, so it has to be declared before the server and
  // live until the request is done.
  retryingAuth auth(*gate);
  Result<std::string> policy = appapi::Permissions();
  if (!policy.ok()) {
    logLine("permissions: " + policy.error().message());
    return 1;
  }
  Result<api::Server> server = api::NewServerWithPermissions(&auth, *policy, Routes(config));
  if (!server.ok()) {
    logLine("server: " + server.error().message());
    return 1;
  }
  server->log = logLine;
  const api::Server& s = *server;
  auto serve = api::WithRequestDeadline([&s](api::Response& w, api::Request& r) { s.ServeHTTP(w, r); });
  if (Error err = ServeCGI(env, in, out, [&serve](api::Response& w, api::Request& r) {
        // Set before the request is served, so refusals carry the header as well as results.
        w.set(api::http::field::cache_control, "no-store");
        serve(w, r);
      })) {
    logLine("cgi: " + err.message());
    return 1;
  }
  return 0;
}

}  // namespace appentry
