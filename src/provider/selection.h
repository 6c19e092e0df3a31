// Selection: one persisted provider choice (which provider, whether it is enabled, its
// settings and its service-port bindings) and the driving of that provider's runtime through
// connect, restore, disconnect, forget and stop, with the port side that binds and re-applies
// service ports. Every public operation holds the selection's lock for its whole run,
// including the runtime calls; lock order: multi-provider selection, selection, runtime.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "connector/controller.h"
#include "provider/runtime.h"

namespace provider {

using Bindings = std::map<std::string, int>;

// The selection file "provider.json".
struct selectionState {
  std::string Provider = kCloudflare;
  bool Enabled = false;
  std::optional<provider::Settings> Settings;
  std::optional<Bindings> PortBindings;  // absent passes every port; {} passes none

  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("provider", self.Provider, json::kRequired);
    field("enabled", self.Enabled, json::kAlways);
    field("settings", self.Settings, json::kOmitEmpty);
    field("portBindings", self.PortBindings, json::kAlways);
  }
};

// Switching a running provider to newly installed programs: `prepare` gives the step that
// makes the runtimes use them (Commit) and the one that goes back (Rollback).
struct BinaryRefresh {
  std::function<base::Error()> Commit;
  std::function<base::Error()> Rollback;
};
using PrepareRefresh = std::function<base::Result<BinaryRefresh>()>;

// How long a switch waits: for the provider on the new programs, for it on the old ones after
// a failure (independent of the update's context), and between two looks at its state.
struct BinaryLimits {
  std::chrono::milliseconds Ready{30000};
  std::chrono::milliseconds Recovery{10000};
  std::chrono::milliseconds Poll{100};
};

// Waits, looking every `poll`, until `rt` is ready: "connected", or "needs-login" when a login
// was pending before; "unknown" and "connecting" go on waiting; any other state, and
// "needs-login" without a pending login, is ErrUnavailable. An ended context gives its error.
base::Error waitBinaryReady(const base::Context& ctx, Runtime& rt, bool login_pending, std::chrono::milliseconds poll);

extern const base::Error ErrSettingsUnavailable;  // "provider settings unavailable"
extern const base::Error ErrInvalidSettings;      // "invalid provider settings"

// Reads a selection file strictly: unknown keys, a second JSON value, a provider that is not
// one of the four ids and a stored token are refused with ErrInvalidSettings; a read error is
// returned unchanged (base::IsNotExist tells a missing file apart).
base::Result<selectionState> readGate(const std::string& path);

// The binding filter: the mapping list that `ports` give the provider under `bindings`.
std::vector<PortMapping> bindingFilter(const std::string& provider, const std::optional<Bindings>& bindings,
                                       const std::vector<ResolvedPort>& ports);

class Selection final : public connector::Controller {
 public:
  // `runtimes` are not owned and must outlive the selection.
  Selection(std::string dir, const std::vector<Runtime*>& runtimes);

  connector::StatusResult Connect(const base::Context& ctx, const connector::Request& request) override;
  base::Error Restore(const base::Context& ctx) override;
  connector::StatusResult Disconnect() override;
  // Forgets everything this selection's provider saved: its settings and service bindings
  // here, then the runtime's own (identity, logout). Only a disconnected provider forgets;
  // otherwise ErrConnectionEnabled. The status carries what was done (Controller's Forget by
  // provider is the multi-provider selection's).
  connector::StatusResult Forget(const base::Context& ctx);
  using connector::Controller::Forget;
  base::Error Stop() override;
  connector::Status Status() override;

  // Switches the provider `id` to newly installed programs (see BinaryRefresh), restarting it
  // when it runs here and going back to the previous programs when it does not come up.
  base::Error UpdateBinaries(const base::Context& ctx, const std::string& id, const PrepareRefresh& prepare);
  BinaryLimits binaryLimits;  // set before a switch; the multi-provider selection sets its own

  // The port side.
  void SetPortSource(PortSource* source);
  std::string PortEpoch();
  base::Error ReplacePorts(const base::Context& ctx, const std::vector<ResolvedPort>& ports);
  base::Error WithdrawPorts(const base::Context& ctx);

  // Sets the saved provider of a selection that has not been restored or connected yet (the
  // multi-provider selection names each child after its provider).
  void setProvider(const std::string& id);
  // The in-memory copy of the selection file.
  selectionState saved();
  // For the multi-provider selection: write `state` as this selection's file; adopt a state
  // read elsewhere; mark the selection failed; whether it has a runtime or a port source; the
  // ports its source resolves now.
  base::Error persistState(const selectionState& state);
  void adopt(const selectionState& state);
  void markFailed();
  bool hasRuntime() const;
  bool hasPortSource();
  base::Result<std::vector<ResolvedPort>> resolveNow(const base::Context& ctx);

 private:
  // What the status shows of the selection itself, as the last status under mu_ saw it.
  struct view {
    std::string provider;
    std::optional<Settings> settings;
    bool enabled = false;
    bool failed = false;
    std::vector<std::string> service_ids;
    uint64_t generation = 0;
  };
  connector::Status status() REQUIRES(mu_);
  connector::Status shown(const view& v) const;
  base::Error persist(const std::string& provider, bool enabled, const std::optional<Settings>& settings,
                      const std::optional<Bindings>& bindings) REQUIRES(mu_);
  Runtime* runtime(const std::string& id) const;
  base::Error restartForBinaries(const base::Context& ctx, Runtime* rt) REQUIRES(mu_);

  base::Result<std::vector<ResolvedPort>> resolvePorts(const base::Context& ctx) REQUIRES(mu_);
  base::Result<Bindings> bindPorts(const base::Context& ctx, const std::string& id, Settings& settings)
      REQUIRES(mu_);
  base::Error replacePorts(const base::Context& ctx, const std::vector<ResolvedPort>& ports) REQUIRES(mu_);
  base::Error restorePorts(const base::Context& ctx, Runtime* rt) REQUIRES(mu_);
  void forgetDeletedServices(const base::Context& ctx) REQUIRES(mu_);
  std::optional<Settings> keptSettings(const base::Context& ctx) REQUIRES(mu_);
  std::optional<std::vector<ResolvedPort>> knownPorts(const base::Context& ctx) REQUIRES(mu_);

  base::Mutex mu_;
  const std::string dir_;
  std::map<std::string, Runtime*> registry_;  // fixed at construction
  selectionState saved_ GUARDED_BY(mu_);
  bool failed_ GUARDED_BY(mu_) = false;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  PortSource* ports_ GUARDED_BY(mu_) = nullptr;
  uint64_t port_epoch_ GUARDED_BY(mu_) = 0;
  bool port_blocked_ GUARDED_BY(mu_) = false;

  base::Mutex vmu_ ACQUIRED_AFTER(mu_);
  view view_ GUARDED_BY(vmu_);
};

}  // namespace provider
