// The app program's entry: its build settings and Config, the authenticator chain (DSM
// session, entry gate, retries), the shared params decoding, the method table and the one
// request it serves. Each app process serves one request; nothing here is shared between
// threads except the immutable settings.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "binaries/service.h"
#include "helper/helper.h"
#include "ipv6/inspect.h"
#include "nettest/report.h"
#include "ports/store.h"
#include "sdk/api/api.h"

namespace appentry {

namespace json = base::json;

inline constexpr const char* kPackageID = "Corvane";
inline constexpr const char* kEntryMode = "admin-only";
// The helper inventory this build serves: none.
inline constexpr const char* kHelperInventory = "";
// The package version, "major.minor.patch-build", set once for the whole project's build.
const char* Version();

// What every handler gets, by value. The app fills PackageID, Version, HelperInventory and
// DataDir; handlers fall back to their defaults for the rest.
struct Config {
  std::function<base::Result<binaries::Status>(const base::Context&, const std::string& operation,
                                               const std::string& product)>
      BinaryControl;
  std::string PackageID;
  std::string Version;
  helper::Inventory HelperInventory;
  std::string DataDir;
  std::function<base::Result<json::OrderedValue>(const base::Context&, const std::string& cookie,
                                                 const std::string& token)>
      ExternalGet;
  std::function<ipv6::Status(const base::Context&)> IPv6;
  // The daemon's network test ("/network"): the last report, or the report once a run was
  // started or joined.
  std::function<base::Result<nettest::Report>(const base::Context&, bool refresh)> NetworkTest;
  const ports::Detector* PortDetector = nullptr;
};

// The Config of this build: its settings, the helper inventory checked against them, and the
// data directory "/var/packages/<package>/var".
Config BuildConfig(const std::string& inventory_text = kHelperInventory);

// Retries an authentication that failed because DSM did not answer (not a refusal), at most
// three attempts, `pause` apart, ending early when the request's context ends.
class retryingAuth final : public api::Authenticator {
 public:
  retryingAuth(std::shared_ptr<api::Authenticator> next, std::chrono::milliseconds pause = std::chrono::milliseconds(250))
      : next_(std::move(next)), pause_(pause) {}
  base::Result<api::Identity> Authenticate(const api::Request& request) override;

 private:
  std::shared_ptr<api::Authenticator> next_;
  std::chrono::milliseconds pause_;
};

// Decodes params (absent is "{}") into `target`, refusing unknown members and trailing data:
// "bad_request" "invalid params: ...".
template <typename T>
base::Error decodeParams(const std::string& params, T& target);
base::Error decodeParamsValue(const std::string& params, const std::function<base::Error(const json::Value&)>& into);

// Params that must be absent or an empty object.
struct noParams {
  template <typename Self, typename F>
  static void Fields(Self&, F&&) {}
};

// The 19 methods in their order, every one for administrators.
std::vector<api::Route> Routes(const Config& config);

// "app.status".
json::OrderedValue appStatus(const Config& config, const api::Caller& caller);

// The app's main: `env` is the process environment; the request is read from `in` and the
// response written to `out`, log lines to `log`. Returns the exit status.
int Main(const std::vector<std::string>& env, int in, int out, int log);

// ---- implementation details ----

template <typename T>
base::Error decodeParams(const std::string& params, T& target) {
  return decodeParamsValue(params, [&target](const json::Value& v) {
    return json::FromValue(v, target, json::Mode::kStrict);
  });
}

}  // namespace appentry
