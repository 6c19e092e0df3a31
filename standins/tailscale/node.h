// The node the stand-in tailscaled plays: the test scenario, the login stored in the state
// file, the backend state, the foreground serve entries, and the documents `status --json`
// and `serve status --json` print. Safe to use from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "standins/tailscale/control.h"
#include "standins/tailscale/node_cert.h"

namespace tailscale_standin {

struct ScenarioPeer {
  std::string Name;
  bool Online = false;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("name", self.Name, json::kAlways);
    field("online", self.Online, json::kAlways);
  }
};

// $HOME/scenario.json: how the tailnet behind the node behaves. Unknown keys are ignored.
struct Scenario {
  std::optional<std::string> LoginURL;  // default: derived from the login server
  bool NoURL = false;                   // control unreachable: an interactive login shows no URL
  bool MachineApproval = false;         // an approved login still waits for /test/approve-machine
  int StartingMs = 0;                   // how long "Starting" lasts before "Running"
  int CommandDelayMs = 0;               // how long every CLI command waits first (a hung client)
  std::string DNSName = "corvane.tail1234.ts.net.";
  std::string Tailnet = "alice@example.com";
  std::vector<std::string> IPs{"100.101.102.103", "fd7a:115c:a1e0::9001:6667"};
  bool Certs = true;
  std::vector<ScenarioPeer> Peers;
  std::optional<std::vector<std::string>> AuthKeys;  // default: any key beginning with "tskey-"
  std::string CACert, CAKey;                          // PEM files of the authority of the node certificate
  int PeerCount = 0;        // further peers made up as a large tailnet lists them
  int PeerCountOnline = 0;  // how many of those are online
  // Features of the tailnet that are off ("serve": HTTPS serve, "funnel"): serve and funnel
  // print where to turn them on, then exit, or wait with featureWait.
  std::vector<std::string> FeaturesOff;
  bool FeatureWait = false;
  // The tailnet's device registry (standins/kit/registry.h), shared by every run that names it;
  // default: "devices.json" in the daemon's home.
  std::string Registry;
  // How the control server takes a logout: "" goes through, "refuse" refuses it, "hang" never
  // answers (the CLI waits until it is killed).
  std::string Logout;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("loginURL", self.LoginURL, json::kAlways);
    field("noURL", self.NoURL, json::kAlways);
    field("machineApproval", self.MachineApproval, json::kAlways);
    field("startingMs", self.StartingMs, json::kAlways);
    field("commandDelayMs", self.CommandDelayMs, json::kAlways);
    field("dnsName", self.DNSName, json::kAlways);
    field("tailnet", self.Tailnet, json::kAlways);
    field("ips", self.IPs, json::kAlways);
    field("certs", self.Certs, json::kAlways);
    field("peers", self.Peers, json::kAlways);
    field("authKeys", self.AuthKeys, json::kAlways);
    field("caCert", self.CACert, json::kAlways);
    field("caKey", self.CAKey, json::kAlways);
    field("peerCount", self.PeerCount, json::kAlways);
    field("peerCountOnline", self.PeerCountOnline, json::kAlways);
    field("featuresOff", self.FeaturesOff, json::kAlways);
    field("featureWait", self.FeatureWait, json::kAlways);
    field("registry", self.Registry, json::kAlways);
    field("logout", self.Logout, json::kAlways);
  }
};

// A missing file is the default scenario.
base::Result<Scenario> LoadScenario(const std::string& path);

// The state file, written atomically with mode 0600.
struct StoredState {
  bool LoggedIn = false;
  std::string LoginServer;
  bool Expired = false;
  bool MachineAuthorized = false;
  std::string Hostname;
  std::string NodeID;  // the node's id in the tailnet's registry; empty before its first login
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("nodeId", self.NodeID, json::kAlways);
    field("loggedIn", self.LoggedIn, json::kAlways);
    field("loginServer", self.LoginServer, json::kAlways);
    field("expired", self.Expired, json::kAlways);
    field("machineAuthorized", self.MachineAuthorized, json::kAlways);
    field("hostname", self.Hostname, json::kAlways);
  }
};

// Where the SOCKS server sends a connection to a served public port.
struct Route {
  TLSContext ServerTLS;  // set when the public port serves HTTPS
  Target Local;
};

class Node {
 public:
  // Reads the state file (a missing one is a node never logged in) and, when certificates are
  // on and the scenario names an authority, makes the node certificate.
  static base::Result<std::unique_ptr<Node>> Start(Scenario scenario, std::string state_path);

  // With `peers` false the peer list is left out, as `status --json --peers=false` does.
  std::string StatusJSON(bool peers = true) EXCLUDES(mu_);
  // What the client asks before serve or funnel: whether the feature is on, and where to turn
  // it on when it is not.
  std::string QueryFeatureJSON(const std::string& feature) EXCLUDES(mu_);
  base::Error EnableFeature(const std::string& feature) EXCLUDES(mu_);
  // Refusals are coded errors: kCodeNonDefault, "bad-key", "state", "io".
  base::Error Up(const UpRequest& req) EXCLUDES(mu_);

  // The administrator approved the interactive login in progress.
  base::Error Approve() EXCLUDES(mu_);
  base::Error ApproveMachine() EXCLUDES(mu_);
  void SetLoginURL(const std::string& url) EXCLUDES(mu_);
  base::Error SetCerts(bool on) EXCLUDES(mu_);
  // The node key expired: logged out until the next `up`.
  base::Error Expire() EXCLUDES(mu_);
  // `tailscale logout`: the node key expires at the control server, which drops the node from
  // the tailnet's registry; the node needs a new login. Refusals are coded errors: "refused",
  // "unreachable" (the control server does not answer), "io".
  base::Error Logout() EXCLUDES(mu_);

  // Registers a foreground entry; its ID, or a coded refusal.
  base::Result<std::string> AddServe(const ServeRequest& req) EXCLUDES(mu_);
  bool RemoveServe(const std::string& id) EXCLUDES(mu_);
  std::string ServeStatusJSON() EXCLUDES(mu_);

  // The route for a SOCKS CONNECT to `host` (a name or an address in text) and `port`, when
  // the node is running, the host is the node and the port is served.
  std::optional<Route> Resolve(const std::string& host, int port) EXCLUDES(mu_);

 private:
  struct Serve {
    ServeRequest Request;
    Target Local;
  };

  Node(Scenario scenario, std::string state_path) : scenario_(std::move(scenario)), state_path_(std::move(state_path)) {}

  void Refresh() REQUIRES(mu_);
  base::Error Save() REQUIRES(mu_);
  base::Error LoginDone() REQUIRES(mu_);
  void StartRunning() REQUIRES(mu_);
  std::string LoginURL() const REQUIRES(mu_);
  base::Error MakeCertificate() REQUIRES(mu_);
  std::string Name() const;  // the DNS name without its trailing dot
  std::string MagicDNSSuffix() const;

  const Scenario scenario_;
  const std::string state_path_;

  base::Mutex mu_;
  StoredState stored_ GUARDED_BY(mu_);
  std::string backend_ GUARDED_BY(mu_) = "NeedsLogin";
  std::string auth_url_ GUARDED_BY(mu_);
  bool login_pending_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point running_at_ GUARDED_BY(mu_);
  std::optional<std::string> url_override_ GUARDED_BY(mu_);
  bool no_url_ GUARDED_BY(mu_) = false;
  bool certs_ GUARDED_BY(mu_) = false;
  TLSContext tls_ GUARDED_BY(mu_);
  std::map<std::string, Serve> serves_ GUARDED_BY(mu_);
  std::set<std::string> features_off_ GUARDED_BY(mu_);
};

}  // namespace tailscale_standin
