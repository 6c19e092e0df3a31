// The "netbird" provider: joins the device to a NetBird network through a NetBirdSession,
// offers DSM's HTTP port there as endpoints (which peers may reach is the management server's
// policy, not ours) and proves through the NetBird proxy that DSM answers. It keeps its choice
// in the private "settings.json" of its directory, and starts the daemon again after a back-off
// when it exits on its own. `mu_` serialises the operations and the steps of the watcher of a
// background session (daemonWatch), which is never joined under it; a probe holds it only to
// take what it needs and to record what it proved. Status answers from the watcher's last
// reading while it runs, and whenever an operation holds `mu_`, so it never waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "connector/restart.h"
#include "provider/daemon_watch.h"
#include "provider/netbird_session.h"
#include "provider/checks.h"
#include "provider/client_settings.h"
#include "provider/runtime.h"
#include "provider/support.h"

namespace provider {

using netbirdSaved = clientSaved;

class NetBird final : public Runtime {
 public:
  // `driver` may be null (then nothing can start) and must outlive the runtime.
  NetBird(std::string dir, NetBirdDriver* driver, const base::Clock* clock = nullptr);
  ~NetBird() override;
  NetBird(const NetBird&) = delete;
  NetBird& operator=(const NetBird&) = delete;

  // Settings, set before the first operation.
  std::function<base::Result<int>(const base::Context&)> HTTPPort;  // DSM's HTTP port; may be empty
  NetBirdCloud Cloud = netbirdCloud();
  std::chrono::milliseconds InspectLimit{3000};
  std::chrono::milliseconds StopPause{500};
  std::chrono::milliseconds SignOutLimit = kSignOutLimit;  // a Forget's logout, daemon start included
  std::chrono::milliseconds WatchInterval{2000};
  std::chrono::milliseconds SteadyInterval{10000};  // the watcher's pace once connected
  connector::RestartPolicy Restarts;                // when an exited daemon starts again

  base::Error AcceptMappings(const std::vector<PortMapping>& mappings) override;
  std::vector<BinaryRequirement> Binaries() const override;
  base::Error Disable() override EXCLUDES(mu_);
  std::vector<connector::Endpoint> Endpoints() override EXCLUDES(mu_);
  std::string ID() const override { return kNetBird; }
  base::Error Restore(const base::Context& ctx) override EXCLUDES(mu_);
  std::vector<Field> Schema() const override;
  connector::StatusResult Start(const base::Context& ctx, const Settings& settings) override EXCLUDES(mu_);
  connector::Status Status() override EXCLUDES(mu_);
  base::Error Stop() override EXCLUDES(mu_);
  base::Error Validate(const Settings& settings) override { return ValidateNetBird(settings, Cloud); }
  base::Error Preflight(const base::Context& ctx) override;
  bool ReuseAttempt(const Settings& settings) override EXCLUDES(mu_);
  // Stops the daemon and records the choice as not enabled, keeping the device's identity.
  base::Error StopForRestart() override EXCLUDES(mu_);
  bool HasForget() const override { return true; }
  // Starts the client's daemon on the kept identity to remove the peer from its management
  // server (`netbird logout`), then removes the identity and the settings.
  base::Result<connector::Forgot> Forget(const base::Context& ctx) override EXCLUDES(mu_);
  bool Saved() const override;

  // Proves that DSM answers at the NetBird address (and by name); never externally verified.
  base::Result<bool> Probe(const base::Context& ctx) EXCLUDES(mu_);

 private:
  std::string path() const;
  base::Error save(const netbirdSaved& saved) REQUIRES(mu_);
  // Takes a valid "settings.json" as the saved choice when it was never read.
  void adoptFile() REQUIRES(mu_);
  base::Error open(const base::Context& ctx, const std::string& setup_key) REQUIRES(mu_);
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
  connector::Status watchStep(const base::Context& ctx) EXCLUDES(mu_);
  void failAttempt(connector::Status& s, const std::string& code, const char* phase) REQUIRES(mu_);
  bool defaultManagement(const std::string& url) const;
  // DSM's HTTP port at the NetBird address, and by name once a probe proved the name.
  std::vector<connector::Endpoint> endpoints(const std::string& ip, const std::string& fqdn, int port) const
      REQUIRES(mu_);

  const std::string dir_;
  NetBirdDriver* const driver_;
  const base::Clock& now_;

  base::Mutex mu_;
  netbirdSaved saved_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  std::shared_ptr<NetBirdSession> session_ GUARDED_BY(mu_);
  bool failed_ GUARDED_BY(mu_) = false;
  base::Error failure_ GUARDED_BY(mu_);
  readFailures reads_ GUARDED_BY(mu_);
  uint64_t attempt_ GUARDED_BY(mu_) = 0;
  base::Time started_ GUARDED_BY(mu_);
  base::Time connected_at_ GUARDED_BY(mu_);
  bool was_ready_ GUARDED_BY(mu_) = false;
  bool stalled_ GUARDED_BY(mu_) = false;  // the last status: a login is needed and none runs
  std::string verified_fqdn_ GUARDED_BY(mu_);
  std::string verified_ip_ GUARDED_BY(mu_);
  int verified_port_ GUARDED_BY(mu_) = 0;
  // A connect to another management server left the old peer listed there; shown until the
  // next connect or Forget.
  std::optional<connector::Forgot> switched_ GUARDED_BY(mu_);
  daemonWatch watch_;  // last: its watcher steps through everything above
};

}  // namespace provider
