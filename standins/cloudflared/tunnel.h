// The running tunnel of the `cloudflared` stand-in: its scenario, the metrics server and the
// console log. RunTunnel runs once per process, from main.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace cloudflared_standin {

namespace json = base::json;

// $HOME/scenario.json: how the tunnel behaves. Unknown keys are ignored.
struct Scenario {
  std::optional<std::string> Host;  // the quick tunnel's host; default a random four-word name
  int ReadyMs = 200;                // "/ready" answers 503 until then
  bool NeverReady = false;
  int ExitAfterMs = 0;  // exit with status 1 after this long; 0: never
  bool HostInOutput = true;
  bool HostInMetrics = true;
  bool MetricsExtraKey = false;        // "/quicktunnel" also carries "x":1
  bool LongLine = false;               // a line over 4 KiB naming another host comes before the box
  std::optional<std::string> Account;  // the account file (account.h) named tunnels live in
  // The first this many tunnel runs (counted in $HOME/standin-tunnel-starts) fail at start as
  // `FailWith` says: "dns" (the resolver refuses), "rate_limited" (the quick-tunnel service
  // answers 429), "edge" (the first edge connection fails) or "token_rejected" (the edge
  // refuses the tunnel's secret); each exits with status 1.
  int FailStarts = 0;
  std::string FailWith = "dns";
  bool UDPBlocked = false;  // QUIC never connects: registered only with "--protocol http2"
  // The release played; before 2025.4.0 "run --token-file" is an unknown flag. Empty: current.
  std::string Version;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("host", self.Host, json::kAlways);
    field("readyMs", self.ReadyMs, json::kAlways);
    field("neverReady", self.NeverReady, json::kAlways);
    field("exitAfterMs", self.ExitAfterMs, json::kAlways);
    field("hostInOutput", self.HostInOutput, json::kAlways);
    field("hostInMetrics", self.HostInMetrics, json::kAlways);
    field("metricsExtraKey", self.MetricsExtraKey, json::kAlways);
    field("longLine", self.LongLine, json::kAlways);
    field("account", self.Account, json::kAlways);
    field("failStarts", self.FailStarts, json::kAlways);
    field("failWith", self.FailWith, json::kAlways);
    field("udpBlocked", self.UDPBlocked, json::kAlways);
    field("version", self.Version, json::kAlways);
  }
};

// A missing file is the default scenario.
base::Result<Scenario> LoadScenario(const std::string& path);

// The four lines of the box announcing a quick tunnel at `url`, without the log prefix.
std::vector<std::string> QuickTunnelBox(const std::string& url);

struct TunnelConfig {
  bool quick = true;      // a quick tunnel (--url); otherwise a named one (by token or credentials)
  int metrics_port = 0;   // on 127.0.0.1
  std::string tunnel_id;  // a named tunnel started from its credentials
  bool http2 = false;     // "--protocol http2": over TCP
  int start = 1;          // which tunnel run of this home this is, from 1
};

// Counts a tunnel run in `home`: its number, from 1 (1 when nothing can be counted).
int CountStart(const std::string& home);

// Whether `version` ("2025.3.0") is a release before `year`.`month`; false when it is empty or
// not such a version.
bool OlderThan(const std::string& version, int year, int month);

// Runs the tunnel until SIGTERM or SIGINT (0) or the scenario's early exit (1).
int RunTunnel(const TunnelConfig& config, const Scenario& scenario);

}  // namespace cloudflared_standin
