// The NetBird client program as a session: NetBirdExec resolves the verified `netbird`, starts
// its daemon in user-space network mode with a private socket and a loopback SOCKS5 proxy, and
// the session logs it in (by setup key, or interactively through a device-login URL read from
// the `up` output), reads the daemon's state and proves through the proxy that DSM answers.
// A session is used under its runtime's lock; its own login task and watchdog share only the
// session's lock-guarded challenge, and the session joins them before it goes away.
#pragma once

#include <chrono>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"
#include "connector/client_output.h"
#include "provider/commands.h"
#include "provider/netbird_login.h"
#include "provider/runtime.h"

namespace provider {

// One reading of the daemon, with what the login knows.
struct NetBirdSnapshot {
  bool ManagementConnected = false;
  bool SignalConnected = false;
  std::string IP;  // with its prefix length, as the daemon prints it
  std::string DaemonStatus;
  std::string FQDN;
  std::string LoginURL;
  std::string UserCode;
  std::string Code;
  base::Time Deadline;
  std::optional<int> PeersOnline;
  bool LoginRunning = false;  // an interactive login is under way
};

// Fills the daemon's side of `snap` from the client's `status --json`: false, leaving `snap`
// as it was, unless it is an object with a non-empty "daemonStatus" text and the "connected"
// flags of "management" and "signal". The stream form drops the peers' details as they come,
// so the listing of a large network is never held whole.
bool readNetBirdStatus(std::string_view output, NetBirdSnapshot& snap);
bool readNetBirdStatus(std::istream& in, NetBirdSnapshot& snap);

class NetBirdSession {
 public:
  virtual ~NetBirdSession() = default;
  virtual base::Result<NetBirdSnapshot> Inspect(const base::Context& ctx) = 0;
  virtual base::Error Login(const base::Context& ctx, const std::string& management_url, const std::string& setup_key) = 0;
  virtual base::Error Stop() = 0;
  // Optional: the origins a self-hosted login page may come from.
  virtual bool HasConfigureLogin() const { return false; }
  virtual void ConfigureLogin(const std::vector<std::string>& origins);
  // Optional: whether DSM answers at host:port through the NetBird network.
  virtual bool HasCheckHTTP() const { return false; }
  virtual base::Error CheckHTTP(const base::Context& ctx, const std::string& host, int port);
  // Optional: removes the peer from its management server (`netbird logout`, which the client
  // runs through its daemon; newer releases call it `deregister` and keep `logout` as its
  // alias, older ones know only `logout`) once the daemon answers. Default: ErrUnavailable.
  virtual base::Error Deregister(const base::Context& ctx);
  // Whether the runtime should read this session in the background.
  virtual bool Background() const { return false; }
  // What the daemon printed last; null when the session keeps none.
  virtual std::shared_ptr<connector::ClientOutput> Output() const { return nullptr; }
};

class NetBirdDriver {
 public:
  virtual ~NetBirdDriver() = default;
  // Shared, so a probe can keep the session it checks alive without the runtime's lock.
  virtual base::Result<std::shared_ptr<NetBirdSession>> Open(const base::Context& ctx) = 0;
  virtual bool HasCheckBinaries() const { return false; }
  virtual base::Error CheckBinaries(const base::Context& ctx);
};

class NetBirdExec final : public NetBirdDriver {
 public:
  std::string Dir;                              // the provider directory
  BinaryManager* Binaries = nullptr;            // resolves "netbird"
  const TailscaleCommands* Commands = nullptr;  // default: the client's own runner with its proxy
  std::chrono::milliseconds ProbeTimeout{0};    // each readiness probe; 2 s when not positive
  std::chrono::milliseconds LoginWindow{0};     // for the user, once the URL is known; 600 s
  std::chrono::milliseconds URLWindow{0};       // for the URL to appear; 60 s
  const base::Clock* Now = nullptr;             // default: the system clock
  NetBirdCloud Cloud = netbirdCloud();
  // Further waits, for tests.
  std::chrono::milliseconds DaemonWait{10000};     // the daemon must answer within this
  std::chrono::milliseconds SetupKeyLimit{60000};  // `up` with a setup key
  std::chrono::milliseconds CheckLimit{10000};     // one DSM check

  base::Result<std::shared_ptr<NetBirdSession>> Open(const base::Context& ctx) override;
  bool HasCheckBinaries() const override { return true; }
  base::Error CheckBinaries(const base::Context& ctx) override;
};

// The client's own command runner: OSCommands with the `up` command streamed into a writer
// and stoppable on its own.
class netbirdCommands : public OSCommands {
 public:
  bool HasStream() const override { return true; }
  base::Error Stream(const base::Context& ctx, const std::string& name, const OutputWriter& output,
                     const std::vector<std::string>& args) const override EXCLUDES(mu_);
  bool HasStopLogin() const override { return true; }
  base::Error StopLogin() const override EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  mutable std::shared_ptr<connector::Process> login_ GUARDED_BY(mu_);
};

// A connection to `host`:`port` through the client's SOCKS5 proxy on 127.0.0.1:`proxy_port`
// (the host always sent as a name), with the 10 s deadline (or the context's) still set.
// "proxy_bind_failed" when the proxy cannot be reached, "local_check_failed" for a reply that
// breaks the protocol, and I/O errors as they are.
base::Result<base::UniqueFd> netbirdSOCKS(const base::Context& ctx, int proxy_port, const std::string& host, int port);

}  // namespace provider
