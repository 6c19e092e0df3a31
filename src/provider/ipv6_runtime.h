// The "ipv6" provider: direct exposure of chosen device ports on the device's public IPv6
// addresses. It opens no socket and changes no firewall: it checks, records the choice in its
// private settings file "ipv6.json" and reports the endpoints. Every operation holds the
// runtime's lock for its whole run, including the inspection (bounded at 2 s in Status).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "ipv6/inspect.h"
#include "provider/runtime.h"

namespace provider {

// The settings file: schema 1, "enabled" always equal to "confirmExposure", and the mappings
// kept while IPv6 is off (null once forgotten).
struct ipv6Config {
  int Schema = 1;
  bool Enabled = false;
  bool ConfirmExposure = false;
  std::optional<std::vector<PortMapping>> Mappings;

  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("schema", self.Schema, json::kRequired);
    field("enabled", self.Enabled, json::kAlways);
    field("confirmExposure", self.ConfirmExposure, json::kAlways);
    field("mappings", self.Mappings, json::kAlways);
  }
};

// At most this many endpoints are reported: one per address and port, so a device with many
// global addresses would otherwise outgrow the combined status the app reads. A status that
// was cut says so with this known limitation.
inline constexpr size_t kMaxIPv6Endpoints = 128;
inline constexpr const char* kIPv6EndpointsTruncated = "ipv6_endpoints_truncated";

// Codes of the status beyond the inspection's reasons: the public addresses differ from those
// IPv6 was connected with (still connected), and the settings file could not be read (failed).
inline constexpr const char* kIPv6AddressChanged = "address_changed";
inline constexpr const char* kIPv6SettingsCode = "settings_unavailable";

// A mapping IPv6 can expose: port 1 to 65535, no translation, http, https or tcp.
base::Error validateIPv6Mappings(const std::vector<PortMapping>& mappings);

class IPv6Runtime final : public Runtime {
 public:
  // `source` (not owned) may be null: the system's own addresses.
  explicit IPv6Runtime(std::string dir, ipv6::Source* source = nullptr);

  std::chrono::milliseconds StatusLimit{2000};  // bound of the inspection in Status

  base::Error AcceptMappings(const std::vector<PortMapping>& mappings) override;
  std::vector<BinaryRequirement> Binaries() const override { return {}; }
  base::Error Disable() override;
  std::vector<connector::Endpoint> Endpoints() override { return {}; }
  std::string ID() const override { return kIPv6; }
  base::Error Restore(const base::Context& ctx) override;
  std::vector<Field> Schema() const override { return {}; }
  connector::StatusResult Start(const base::Context& ctx, const Settings& settings) override;
  connector::Status Status() override;
  base::Error Stop() override;
  bool HasForget() const override { return true; }
  // Drops the remembered services ("mappings": null); refused while enabled.
  base::Result<connector::Forgot> Forget(const base::Context& ctx) override;
  bool Saved() const override;
  // Accepts the mappings, then restores from the settings file when there are any.
  base::Error ReplaceMappings(const base::Context& ctx, const std::vector<PortMapping>& mappings) override;
  // Restores from the settings file, then accepts the mappings.
  base::Error RestoreWithMappings(const base::Context& ctx, const std::vector<PortMapping>& mappings) override;
  // Remembers the mappings while IPv6 is off.
  base::Error KeepMappings(const std::vector<PortMapping>& mappings) override;

 private:
  connector::Status status() REQUIRES(mu_);
  ipv6::Status inspect(const base::Context& ctx, const std::vector<PortMapping>& mappings) REQUIRES(mu_);
  base::Error save(const ipv6Config& config) REQUIRES(mu_);
  std::string path() const;

  base::Mutex mu_;
  const std::string dir_;
  ipv6::Source* const source_;
  ipv6Config config_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool store_failed_ GUARDED_BY(mu_) = false;
  bool loaded_ GUARDED_BY(mu_) = false;
  // The public addresses when IPv6 was connected (or first seen connected after a restore).
  std::optional<std::vector<std::string>> started_with_ GUARDED_BY(mu_);
};

}  // namespace provider
