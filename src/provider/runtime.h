// The vocabulary every provider runtime and the selection layer share: the Runtime contract
// with its optional operations, the Settings a runtime starts with, resolved programs and
// service ports, and the collaborator interfaces to the binaries and port subsystems.
// Records are plain values; runtimes guard their own state and never call back into a
// selection; BinaryManager and PortSource implementations carry their own locking.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "connector/controller.h"
#include "connector/records.h"

namespace provider {

namespace json = base::json;
using connector::PortMapping;

// Provider ids in the fixed order every loop, list and epoch follows (one list, connector's).
inline constexpr const auto& providerOrder = connector::kProviders;
using connector::kCloudflare;
using connector::kIPv6;
using connector::kNetBird;
using connector::kTailscale;

// The settings of one provider connection. Stored copies never hold a token; the requested
// service ids are never written to JSON.
struct Settings : connector::ConnectionOptions {
  Settings() = default;
  // The options a connect request carries.
  explicit Settings(const connector::ConnectionOptions& options) : ConnectionOptions(options) {}

  bool operator==(const Settings&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("loginOrigins", self.LoginOrigins, json::kOmitEmpty);
    field("loginServer", self.LoginServer, json::kOmitEmpty);
    field("loginOrigin", self.LoginOrigin, json::kOmitEmpty);
    field("managementUrl", self.ManagementURL, json::kOmitEmpty);
    field("confirmManagementPolicy", self.ConfirmManagementPolicy, json::kOmitEmpty);
    field("mode", self.Mode, json::kOmitEmpty);
    field("subdomain", self.Subdomain, json::kOmitEmpty);
    field("token", self.Token, json::kOmitEmpty);
    field("hostname", self.Hostname, json::kOmitEmpty);
    field("mappings", self.Mappings, json::kOmitEmpty);
    field("funnel", self.Funnel, json::kOmitEmpty);
    field("confirmExposure", self.ConfirmExposure, json::kOmitEmpty);
  }
};

// One settings field a runtime describes.
struct Field {
  std::string Name;
  std::string Kind;
  bool Required = false;
  bool Secret = false;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("name", self.Name, json::kAlways);
    field("kind", self.Kind, json::kAlways);
    field("required", self.Required, json::kAlways);
    field("secret", self.Secret, json::kAlways);
  }
};

struct BinaryRequirement {
  std::string Name;
  std::vector<std::string> VersionArgs;
};

// A resolved, verified program.
struct Binary {
  std::string Path;
  std::string Version;
};

// A service port the port subsystem vouches for.
struct ResolvedPort {
  std::string ID;
  PortMapping Mapping;
  bool operator==(const ResolvedPort&) const = default;
};

// The web app's legacy simulated connection.
struct Connection {
  bool Connected = false;
  std::string ShareURL;
  std::string State;
  std::string ShareAcceptance;

  bool operator==(const Connection&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("connected", self.Connected, json::kAlways);
    field("shareUrl", self.ShareURL, json::kAlways);
    field("state", self.State, json::kOmitEmpty);
    field("shareAcceptance", self.ShareAcceptance, json::kOmitEmpty);
  }
};

// Every provider runtime. The operations after Stop are optional: their defaults do what
// the selection does for a runtime without them.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual base::Error AcceptMappings(const std::vector<PortMapping>& mappings) = 0;
  virtual std::vector<BinaryRequirement> Binaries() const = 0;
  virtual base::Error Disable() = 0;
  virtual std::vector<connector::Endpoint> Endpoints() = 0;
  virtual std::string ID() const = 0;
  virtual base::Error Restore(const base::Context& ctx) = 0;
  virtual std::vector<Field> Schema() const = 0;
  virtual connector::StatusResult Start(const base::Context& ctx, const Settings& settings) = 0;
  virtual connector::Status Status() = 0;
  virtual base::Error Stop() = 0;

  // Checks settings before anything changes. Default: every settings pass.
  virtual base::Error Validate(const Settings& settings);
  // True when an attempt with these settings is already under way and a connect should
  // leave it alone. Default: false.
  virtual bool ReuseAttempt(const Settings& settings);
  // True when the attempt under way waits for a login that nothing runs (a node key that
  // expired): a repeated connect must start a new one rather than join it. Default: false.
  virtual bool StalledLogin();
  // Checks that the runtime can start at all (programs present, and so on). Default: success.
  virtual base::Error Preflight(const base::Context& ctx);
  // Checks that the runtime can start with these settings. Default: success.
  virtual base::Error PreflightSettings(const base::Context& ctx, const Settings& settings);
  // Stops the runtime so that a new start can follow (the selection calls it before a start
  // and after a failed one): what the runtime keeps of its identity stays. Default: Disable.
  virtual base::Error StopForRestart();
  // Whether Forget does anything; a selection asks before it touches its file.
  virtual bool HasForget() const;
  // Removes everything the runtime keeps of earlier connections (settings, services, the
  // device's identity), first logging the device out where the provider offers it, within
  // `ctx`. A remote step that fails or hangs leaves the device listed there, which the answer
  // names; only a local removal that fails is an error. Called on a disabled runtime only.
  // Default: ErrUnavailable.
  virtual base::Result<connector::Forgot> Forget(const base::Context& ctx);
  // Whether the runtime keeps anything Forget would remove. Reads files only, never waits for
  // an operation: safe beside any call. Default: false.
  virtual bool Saved() const;

  // The port side, for runtimes that own port mappings. A running runtime publishes
  // `mappings` in place of what it published (ReplaceMappings); a restore brings the runtime
  // back from its own settings with `mappings` (RestoreWithMappings); after a disconnect the
  // disabled runtime keeps `mappings` for its next start (KeepMappings; Tailscale's is its
  // restore-with-mappings, which only stores the list while disabled). Defaults:
  // ErrNotMappingOwner for the first two, success without effect for the third.
  virtual base::Error ReplaceMappings(const base::Context& ctx, const std::vector<PortMapping>& mappings);
  virtual base::Error RestoreWithMappings(const base::Context& ctx, const std::vector<PortMapping>& mappings);
  virtual base::Error KeepMappings(const std::vector<PortMapping>& mappings);
};

// How a runtime reaches verified programs.
class BinaryManager {
 public:
  virtual ~BinaryManager() = default;
  virtual base::Result<Binary> Resolve(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<std::string> Version(const base::Context& ctx, const std::string& name) = 0;
};

// The trusted source of service ports.
class PortSource {
 public:
  virtual ~PortSource() = default;
  // The ports enabled now, each with its public port equal to its local port.
  virtual base::Result<std::vector<ResolvedPort>> ResolvePorts(const base::Context& ctx) = 0;
  // Optional: every port the settings still know, enabled or not. The default fails: the
  // source cannot tell.
  virtual base::Result<std::vector<ResolvedPort>> KnownPorts(const base::Context& ctx);
};

}  // namespace provider
