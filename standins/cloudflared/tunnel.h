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
};

// Runs the tunnel until SIGTERM or SIGINT (0) or the scenario's early exit (1).
int RunTunnel(const TunnelConfig& config, const Scenario& scenario);

}  // namespace cloudflared_standin
