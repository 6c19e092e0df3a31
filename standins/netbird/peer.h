// The peer the stand-in NetBird daemon plays: the test scenario, the login kept in the config
// file, the daemon status, the interactive login in progress, and the document `status --json`
// prints. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "standins/netbird/control.h"

namespace netbird_standin {

// $HOME/scenario.json: how the NetBird network behind the peer behaves. Unknown keys are ignored.
struct Scenario {
  std::string LoginURL = kDefaultLoginURL;
  bool CodePhrase = false;                            // the URL leaves out the code: the CLI names it
  std::optional<std::vector<std::string>> SetupKeys;  // default: any upper-case UUID
  std::string IP = "100.90.12.5/16";
  std::string FQDN = "corvane.netbird.cloud";
  int PeersConnected = 1;
  int ConnectingMs = 0;  // how long "Connecting" lasts after a login or a start
  int CommandDelayMs = 0;  // how long every CLI command waits before it does anything (a hung client)
  bool ManagementConnected = true;
  bool SignalConnected = true;
  std::string Version = "0.78.0";  // the client's release: older ones lack some flags
  int PeerCount = 0;               // peers listed in the status's details, as a large network has
  // What `up` prints when the management server refuses the login (a real client's text), after
  // which it exits 1; empty for a login that goes through.
  std::string UpFailure;
  // The network's device registry (standins/kit/registry.h), shared by every run that names
  // it; default: "devices.json" in the daemon's home.
  std::string Registry;
  // How the management server takes `deregister`: "" goes through, "refuse" refuses it, "hang"
  // never answers (the CLI waits until its own 15 s end, as the real client does).
  std::string Deregister;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("loginURL", self.LoginURL, json::kAlways);
    field("codePhrase", self.CodePhrase, json::kAlways);
    field("setupKeys", self.SetupKeys, json::kAlways);
    field("ip", self.IP, json::kAlways);
    field("fqdn", self.FQDN, json::kAlways);
    field("peersConnected", self.PeersConnected, json::kAlways);
    field("connectingMs", self.ConnectingMs, json::kAlways);
    field("commandDelayMs", self.CommandDelayMs, json::kAlways);
    field("managementConnected", self.ManagementConnected, json::kAlways);
    field("signalConnected", self.SignalConnected, json::kAlways);
    field("version", self.Version, json::kAlways);
    field("peerCount", self.PeerCount, json::kAlways);
    field("upFailure", self.UpFailure, json::kAlways);
    field("registry", self.Registry, json::kAlways);
    field("deregister", self.Deregister, json::kAlways);
  }
};

// Whether release `version` accepts `flag` (its name, without a value): --disable-networks
// came in 0.69.0, --disable-ipv6 in 0.71.0, --allow-remote-jobs in 0.78.0.
bool Accepts(const std::string& version, const std::string& flag);

// Whether release `version` binds its SOCKS5 proxy to the address it is given (0.74.7 on);
// older ones bind every address, an open proxy for the whole LAN.
bool ProxyOnLoopback(const std::string& version);

// The text cobra prints for a flag the release does not know, with the usage of `command`
// ("up", "service run").
std::string UnknownFlag(const std::string& flag, const std::string& command);

// A missing file is the default scenario.
base::Result<Scenario> LoadScenario(const std::string& path);

// The config file, written atomically with mode 0600.
struct StoredConfig {
  bool LoggedIn = false;
  std::string ManagementURL = kDefaultManagementURL;
  std::string Hostname;
  std::string PeerID;  // the peer's id in the network's registry; empty before its first login
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("peerId", self.PeerID, json::kAlways);
    field("loggedIn", self.LoggedIn, json::kAlways);
    field("managementURL", self.ManagementURL, json::kAlways);
    field("hostname", self.Hostname, json::kAlways);
  }
};

class Peer {
 public:
  // Reads the config file (a missing one is a peer never logged in, and is written at once).
  static base::Result<std::unique_ptr<Peer>> Start(Scenario scenario, std::string config_path);

  std::string StatusJSON() EXCLUDES(mu_);
  // Refusals are coded errors: kCodeBadKey, "io".
  base::Result<UpReply> Up(const UpRequest& req) EXCLUDES(mu_);
  LoginState Login(uint64_t id) EXCLUDES(mu_);

  // The user finished, or denied, the interactive login in progress.
  base::Error Complete() EXCLUDES(mu_);
  base::Error Deny(std::vector<std::string> lines) EXCLUDES(mu_);
  // The session expired: logged out until the next login.
  base::Error Expire() EXCLUDES(mu_);
  // `netbird deregister`: the management server deletes the peer (it leaves the registry) and
  // the peer needs a new login. Refusals are coded errors: "refused", "unreachable", "io".
  base::Error Deregister() EXCLUDES(mu_);
  // What the next interactive login shows.
  void SetLoginURL(std::string url, bool code_phrase) EXCLUDES(mu_);

  // True when the peer is connected and `host` (a name or an IPv4 address in text) is the peer.
  bool IsSelf(const std::string& host) EXCLUDES(mu_);

 private:
  enum class Status { kNeedsLogin, kConnecting, kConnected, kLoginFailed, kSessionExpired };
  struct Interactive {
    uint64_t ID = 0;  // 0: none yet
    LoginState State;
  };

  Peer(Scenario scenario, std::string config_path)
      : scenario_(std::move(scenario)), config_path_(std::move(config_path)) {}

  void Refresh() REQUIRES(mu_);
  base::Error Save() REQUIRES(mu_);
  base::Error LogIn() REQUIRES(mu_);
  bool KeyAccepted(const std::string& key) const;

  const Scenario scenario_;
  const std::string config_path_;

  base::Mutex mu_;
  StoredConfig stored_ GUARDED_BY(mu_);
  Status status_ GUARDED_BY(mu_) = Status::kNeedsLogin;
  std::chrono::steady_clock::time_point connected_at_ GUARDED_BY(mu_);
  Interactive login_ GUARDED_BY(mu_);
  std::string login_url_ GUARDED_BY(mu_);
  bool code_phrase_ GUARDED_BY(mu_) = false;
};

}  // namespace netbird_standin
