// The Tailscale client programs as a session: TailscaleExec resolves the verified `tailscaled`
// and `tailscale` and starts the daemon in a private directory with userspace networking, a
// private control socket and a loopback SOCKS5 proxy; the session logs in, configures serve
// or funnel, and reads the daemon's state through the client's JSON. A session is used under
// its runtime's lock and is not safe on its own; TailscaleExec is read-only after set-up.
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
#include "base/result.h"
#include "connector/client_output.h"
#include "connector/records.h"
#include "provider/commands.h"
#include "provider/runtime.h"

namespace provider {

// What an inspection of the daemon found.
struct TailscaleSnapshot {
  std::string BackendState;
  std::string AuthURL;
  std::string DNSName;
  std::string Tailnet;
  bool Serving = false;
  bool Funnel = false;
  std::vector<std::string> IPs;
  std::vector<std::string> CertDomains;
  bool HTTP = false;
  std::string Code;
  std::string LoginDeadline;
  std::optional<int> PeersOnline;
  bool LoginRunning = false;  // a `tailscale up` is running
  // Where an administrator turns on a feature serve or funnel waits for (HTTPS certificates,
  // serve, funnel), as the serve command printed it; empty when none was printed.
  std::string FeatureURL;
};

// What the client's `status --json` says, read leniently (see jsonMember); ErrUnavailable when
// it is not a JSON object. The fields the session itself knows (HTTP, Code, the login's) stay
// empty. The stream form drops the members it does not use as they come and counts the peers
// one at a time, so a listing of thousands of peers is never held whole.
base::Result<TailscaleSnapshot> readTailscaleStatus(std::string_view output);
base::Result<TailscaleSnapshot> readTailscaleStatus(std::istream& in);

class TailscaleSession {
 public:
  virtual ~TailscaleSession() = default;
  // Serves `mappings` (replacing whatever was served) through serve, or funnel.
  virtual base::Error Configure(const base::Context& ctx, const std::vector<connector::PortMapping>& mappings,
                                bool funnel) = 0;
  virtual base::Result<TailscaleSnapshot> Inspect(const base::Context& ctx) = 0;
  virtual base::Error Login(const base::Context& ctx, const std::string& auth_key) = 0;
  virtual base::Error Stop() = 0;
  // Optional: a login on a given server, showing links of a given origin.
  virtual bool HasLoginWithServer() const { return false; }
  virtual base::Error LoginWithServer(const base::Context& ctx, const std::string& auth_key,
                                      const std::string& server, const std::string& origin);
  // Optional: logs the node out of its control server (the node key expires there), once the
  // daemon answers. Default: ErrUnavailable.
  virtual base::Error Logout(const base::Context& ctx);
  // The loopback address of the daemon's SOCKS5 proxy; empty when there is none.
  virtual std::string SOCKS() const { return ""; }
  // Whether the runtime should advance this session in the background.
  virtual bool Background() const { return false; }
  // What the daemon printed last; null when the session keeps none.
  virtual std::shared_ptr<connector::ClientOutput> Output() const { return nullptr; }
};

class TailscaleDriver {
 public:
  virtual ~TailscaleDriver() = default;
  virtual base::Result<std::unique_ptr<TailscaleSession>> Open(const base::Context& ctx) = 0;
  // Optional: whether the programs are there at all.
  virtual bool HasCheckBinaries() const { return false; }
  virtual base::Error CheckBinaries(const base::Context& ctx);
};

// Tailscale's own control server, named on every `up` so that a switch back from another
// login server is never refused.
inline constexpr const char* kTailscaleControlURL = "https://controlplane.tailscale.com";

// The waits of a session; tests shorten them.
struct TailscaleTimings {
  std::chrono::milliseconds socket_wait{10000};  // the daemon's socket must answer within this
  std::chrono::milliseconds socket_poll{50};
  std::chrono::milliseconds status_read{2000};  // one client command
  std::chrono::milliseconds login_wait{600000};   // the administrator's login or approval
  std::chrono::milliseconds network_wait{60000};  // from login to a running node
  std::chrono::milliseconds serve_retry{10000};   // between starts of a serve that waits for a feature
};

class TailscaleExec final : public TailscaleDriver {
 public:
  std::string Dir;                                 // the runtime's private directory
  BinaryManager* Binaries = nullptr;               // resolves "tailscaled" and "tailscale"
  const TailscaleCommands* Commands = nullptr;     // default: OSCommands in Dir
  std::chrono::milliseconds LoginWindow{60000};    // for a login URL to appear; 60 s when not positive
  const base::Clock* Now = nullptr;                // default: the system clock
  std::string ControlURL = kTailscaleControlURL;   // the login server when none is chosen
  TailscaleTimings Timings;

  base::Result<std::unique_ptr<TailscaleSession>> Open(const base::Context& ctx) override;
  bool HasCheckBinaries() const override { return true; }
  // Both programs resolve to absolute paths; otherwise "binary_required".
  base::Error CheckBinaries(const base::Context& ctx) override;
};

}  // namespace provider
