// The stand-in for Cloudflare's `cloudflared`, for tests: a quick tunnel (--url), a tunnel run
// by a token file or from its configuration and credentials, serving only its metrics address;
// and the login and the create, route dns and delete commands of named tunnels, against the
// account file the scenario names. Every run is appended to $HOME/standin-runs.log as one JSON
// line, for tests to see how they were called.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "standins/cloudflared/named.h"
#include "standins/cloudflared/token.h"
#include "standins/cloudflared/tunnel.h"
#include "standins/kit/run_log.h"

namespace {

constexpr size_t kTokenLimit = 64 * 1024;

int Usage(const std::string& message) {
  std::fprintf(stderr, "cloudflared: %s\n", message.c_str());
  return 2;
}

// The port of "<prefix><port>", 1 to 65535 without leading zeros; 0 when `text` is not that.
int PortAfter(const std::string& text, const std::string& prefix) {
  if (text.rfind(prefix, 0) != 0) return 0;
  const char* begin = text.data() + prefix.size();
  const char* end = text.data() + text.size();
  int port = 0;
  const auto [at, ec] = std::from_chars(begin, end, port);
  if (ec != std::errc() || at != end || begin == end || *begin == '0' || port > 65535) return 0;
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  using cloudflared_standin::TunnelConfig;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  standin_kit::RecordRun(args);
  // tunnel --no-autoupdate --protocol (http2|quic|auto) ...: the transport to the edge.
  bool http2 = false;
  if (args.size() >= 4 && args[0] == "tunnel" && args[1] == "--no-autoupdate" && args[2] == "--protocol") {
    if (args[3] != "http2" && args[3] != "quic" && args[3] != "auto") {
      return Usage("--protocol must be http2, quic or auto, not " + args[3]);
    }
    http2 = args[3] == "http2";
    args.erase(args.begin() + 2, args.begin() + 4);
  }
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env != nullptr ? home_env : "";

  cloudflared_standin::Scenario scenario;
  if (!home.empty()) {
    auto loaded = cloudflared_standin::LoadScenario(base::JoinPath(home, "scenario.json"));
    if (!loaded.ok()) {
      std::fprintf(stderr, "cloudflared: %s\n", loaded.error().message().c_str());
      return 1;
    }
    scenario = std::move(*loaded);
  }

  // tunnel login
  if (args.size() == 2 && args[0] == "tunnel" && args[1] == "login") {
    if (home.empty()) return Usage("login needs $HOME");
    return cloudflared_standin::Login(home, scenario);
  }
  // tunnel --origincert CERT (create --credentials-file FILE NAME | route dns ID HOST | delete ID)
  if (args.size() >= 4 && args[0] == "tunnel" && args[1] == "--origincert") {
    const std::string& cert = args[2];
    if (args.size() == 7 && args[3] == "create" && args[4] == "--credentials-file") {
      return cloudflared_standin::Create(scenario, cert, args[5], args[6]);
    }
    if (args.size() == 7 && args[3] == "route" && args[4] == "dns") {
      return cloudflared_standin::RouteDns(scenario, cert, args[5], args[6]);
    }
    if (args.size() == 5 && args[3] == "delete") return cloudflared_standin::Delete(scenario, cert, args[4]);
    return Usage("expected create --credentials-file FILE NAME, route dns TUNNELID HOST or delete TUNNELID "
                 "after --origincert CERT");
  }
  // tunnel --no-autoupdate --config CONFIG --metrics 127.0.0.1:PORT run --credentials-file CREDS ID
  if (args.size() == 10 && args[0] == "tunnel" && args[1] == "--no-autoupdate" && args[2] == "--config") {
    TunnelConfig config;
    config.quick = false;
    config.metrics_port = args[4] == "--metrics" ? PortAfter(args[5], "127.0.0.1:") : 0;
    if (config.metrics_port == 0) return Usage("--metrics 127.0.0.1:PORT must follow --config CONFIG");
    if (args[6] != "run" || args[7] != "--credentials-file") {
      return Usage("expected run --credentials-file CREDS TUNNELID after the metrics address");
    }
    auto checked = cloudflared_standin::CheckNamedRun(scenario, args[3], args[8], args[9]);
    if (!checked.ok()) {
      std::fprintf(stderr, "Error: %s\n", checked.error().message().c_str());
      // What the account does not know the edge refuses when the connection registers.
      if (const std::string refusal = base::ErrorCode(checked.error()); !refusal.empty()) {
        std::fprintf(stderr, "ERR Register tunnel error from server side error=\"Unauthorized: %s\" connIndex=0\n",
                     refusal.c_str());
      }
      return 1;
    }
    config.tunnel_id = args[9];
    config.http2 = http2;
    config.start = cloudflared_standin::CountStart(home);
    return cloudflared_standin::RunTunnel(config, scenario);
  }

  // tunnel --no-autoupdate --metrics 127.0.0.1:PORT (--url http://127.0.0.1:P | run --token-file PATH)
  TunnelConfig config;
  std::string token_file;
  if (args.size() < 4 || args[0] != "tunnel" || args[1] != "--no-autoupdate" || args[2] != "--metrics") {
    return Usage("expected: tunnel --no-autoupdate --metrics 127.0.0.1:PORT ...");
  }
  config.metrics_port = PortAfter(args[3], "127.0.0.1:");
  if (config.metrics_port == 0) return Usage("--metrics must be 127.0.0.1:PORT, not " + args[3]);
  if (args.size() == 6 && args[4] == "--url") {
    if (PortAfter(args[5], "http://127.0.0.1:") == 0) return Usage("--url must be http://127.0.0.1:PORT, not " + args[5]);
    config.quick = true;
  } else if (args.size() == 7 && args[4] == "run" && args[5] == "--token-file" && !args[6].empty()) {
    config.quick = false;
    token_file = args[6];
  } else {
    return Usage("expected --url http://127.0.0.1:PORT or run --token-file PATH after the metrics address");
  }

  if (!config.quick && cloudflared_standin::OlderThan(scenario.Version, 2025, 4)) {
    // "--token-file" came with 2025.4.0: older releases stop at the unknown flag.
    std::fprintf(stderr, "Incorrect Usage: flag provided but not defined: -token-file\n");
    return 1;
  }
  if (!config.quick) {
    auto fd = base::Open(token_file, O_RDONLY);
    auto text = fd.ok() ? base::ReadLimited(fd->Get(), kTokenLimit) : base::Result<std::string>(fd.error());
    if (!text.ok()) {
      std::fprintf(stderr, "Failed to read token file %s: %s\n", token_file.c_str(), text.error().message().c_str());
      return 1;
    }
    if (!cloudflared_standin::ValidToken(base::TrimSpace(*text))) {
      std::fprintf(stderr, "Provided Tunnel token is not valid.\n");
      return 1;
    }
  }
  config.http2 = http2;
  config.start = cloudflared_standin::CountStart(home);
  return cloudflared_standin::RunTunnel(config, scenario);
}
