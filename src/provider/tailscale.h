// The "tailscale" provider: joins the device to a tailnet (Tailscale's own control server or a
// Headscale login server) through a TailscaleSession and publishes one to sixteen local
// service ports on the node's name with serve, or to the internet with funnel. It keeps its
// settings in the private "settings.json" of its directory and turns the session's snapshots
// into the connection status, and starts `tailscaled` again after a back-off when it exits on
// its own. `mu_` serialises the operations and the steps of the watcher of a background
// session (daemonWatch), which is never joined under it; client commands run under `mu_` only.
// Status answers from the watcher's last reading while it runs, and whenever an operation holds
// `mu_`, so it never waits.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "connector/restart.h"
#include "provider/daemon_watch.h"
#include "ports/store.h"
#include "provider/checks.h"
#include "provider/client_settings.h"
#include "provider/runtime.h"
#include "provider/support.h"
#include "provider/tailscale_session.h"

namespace provider {

using tailscaleSaved = clientSaved;

class Tailscale final : public Runtime {
 public:
  // `driver` may be null (then nothing can start) and must outlive the runtime.
  Tailscale(std::string dir, TailscaleDriver* driver, const base::Clock* clock = nullptr);
  ~Tailscale() override;
  Tailscale(const Tailscale&) = delete;
  Tailscale& operator=(const Tailscale&) = delete;

  // Settings, set before the first operation.
  const ports::Detector* DSMPorts = nullptr;  // the ports Probe may check: DSM's own
  std::string ProbeCABundle;                  // the probe's trusted authorities; empty: the system's
  std::chrono::milliseconds WatchInterval{2000};
  std::chrono::milliseconds SteadyInterval{10000};  // the watcher's pace once connected
  connector::RestartPolicy Restarts;                // when an exited daemon starts again
  std::chrono::milliseconds InspectLimit{3000};
  std::chrono::milliseconds StopPause{500};  // between the two attempts to stop a session
  std::chrono::milliseconds SignOutLimit = kSignOutLimit;  // a Forget's logout, daemon start included

  base::Error AcceptMappings(const std::vector<PortMapping>& mappings) override;
  std::vector<BinaryRequirement> Binaries() const override;
  base::Error Disable() override EXCLUDES(mu_);
  std::vector<connector::Endpoint> Endpoints() override EXCLUDES(mu_);
  std::string ID() const override { return kTailscale; }
  base::Error Restore(const base::Context& ctx) override EXCLUDES(mu_);
  std::vector<Field> Schema() const override;
  connector::StatusResult Start(const base::Context& ctx, const Settings& settings) override EXCLUDES(mu_);
  connector::Status Status() override EXCLUDES(mu_);
  base::Error Stop() override EXCLUDES(mu_);
  base::Error Validate(const Settings& settings) override { return ValidateTailscale(settings); }
  base::Error Preflight(const base::Context& ctx) override;
  bool StalledLogin() override EXCLUDES(mu_);
  base::Error ReplaceMappings(const base::Context& ctx, const std::vector<PortMapping>& mappings) override
      EXCLUDES(mu_);
  base::Error RestoreWithMappings(const base::Context& ctx, const std::vector<PortMapping>& mappings) override
      EXCLUDES(mu_);
  base::Error KeepMappings(const std::vector<PortMapping>& mappings) override EXCLUDES(mu_);
  bool HasForget() const override { return true; }
  // Starts `tailscaled` on the kept node state (no `up`) to log the node out of its tailnet,
  // then removes the directory: node state, settings and everything the daemon kept.
  base::Result<connector::Forgot> Forget(const base::Context& ctx) override EXCLUDES(mu_);
  bool Saved() const override;

  // Proves that DSM answers through the node's own proxy; never externally verified.
  base::Result<bool> Probe(const base::Context& ctx) EXCLUDES(mu_);

 private:
  base::Error save(const tailscaleSaved& saved) REQUIRES(mu_);
  // Takes a valid "settings.json" as the saved settings when it was never read.
  void adoptFile() REQUIRES(mu_);
  base::Error restore(const base::Context& ctx, const std::vector<PortMapping>* mappings) REQUIRES(mu_);
  base::Error open(const base::Context& ctx, const std::string& auth_key) REQUIRES(mu_);
  // Ends the run: the watcher, a restart that waits, the session.
  base::Error stop() REQUIRES(mu_);
  // Stops the session only (the watcher goes on).
  base::Error closeSession() REQUIRES(mu_);
  // Reads the status and publishes it for Status.
  connector::Status status() REQUIRES(mu_);
  connector::Status read() REQUIRES(mu_);
  // The daemon exited on its own: the session ends and a restart waits, unless what the daemon
  // printed says that waiting cannot help (then the attempt fails with that code).
  void daemonExited(connector::Status& s) REQUIRES(mu_);
  void restart(const base::Context& ctx) REQUIRES(mu_);
  void fail(connector::Status& status, const std::string& code) REQUIRES(mu_);
  // How long the serve stage may last: longer once serve waits for a feature to be turned on.
  std::chrono::nanoseconds stageLimit() const REQUIRES(mu_);
  connector::Status watchStep(const base::Context& ctx) EXCLUDES(mu_);

  const std::string dir_;
  TailscaleDriver* const driver_;
  const base::Clock& now_;

  base::Mutex mu_;
  tailscaleSaved saved_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  std::unique_ptr<TailscaleSession> session_ GUARDED_BY(mu_);
  bool configured_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
  base::Error failure_ GUARDED_BY(mu_);
  readFailures reads_ GUARDED_BY(mu_);
  std::string stage_ GUARDED_BY(mu_);
  base::Time stage_since_ GUARDED_BY(mu_);
  bool feature_wait_ GUARDED_BY(mu_) = false;  // serve printed a link to turn a feature on
  bool stalled_ GUARDED_BY(mu_) = false;  // the last status: login needed, none running, no URL
  // A connect to another login server left the old node listed there; shown until the next
  // connect or Forget.
  std::optional<connector::Forgot> switched_ GUARDED_BY(mu_);
  daemonWatch watch_;  // last: its watcher steps through everything above
};

}  // namespace provider
