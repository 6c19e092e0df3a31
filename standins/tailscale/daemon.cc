// The stand-in tailscaled: the control socket's handler and the daemon's life from flags to
// SIGTERM.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "base/fd.h"
#include "base/file.h"
#include "base/signals.h"
#include "httpd/server.h"
#include "standins/tailscale/node.h"
#include "standins/tailscale/programs.h"
#include "standins/tailscale/socks.h"
#include "standins/kit/daemon_reply.h"
#include "standins/kit/registry.h"

namespace tailscale_standin {

namespace {

namespace http = boost::beast::http;
using namespace standin_kit;  // the stand-ins' own kit

// Body of POST /test/url, which replaces the login URL shown to the user.
struct URLRequest {
  std::string URL;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("url", self.URL, json::kAlways);
  }
};

// Body of POST /test/certs, which switches the tailnet's HTTPS certificates on or off.
struct CertsRequest {
  bool On = false;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("on", self.On, json::kAlways);
  }
};

// Body of POST /test/enable-feature; the name has to be one the scenario listed as off.
struct FeatureRequest {
  std::string Feature;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("feature", self.Feature, json::kAlways);
  }
};

// `crash_fd` (an event descriptor) is written to end the daemon as after a crash.
httpd::Reply Handle(Node& node, httpd::Request& req, int crash_fd) {
  const auto [target, get, post] = standin_kit::AskedOf(req);
  if (get && target == "/status") return JSONReply(http::status::ok, node.StatusJSON());
  if (get && target == "/status?peers=false") return JSONReply(http::status::ok, node.StatusJSON(false));
  if (get && target.rfind("/query-feature?feature=", 0) == 0) {
    return JSONReply(http::status::ok, node.QueryFeatureJSON(target.substr(target.find('=') + 1)));
  }
  if (get && target == "/serve-status") return JSONReply(http::status::ok, node.ServeStatusJSON());
  if (!post) return NotFound();
  if (target == "/up") {
    UpRequest up;
    if (base::Error err = ReadBody(req, up)) return Refusal(err);
    return Done(node.Up(up));
  }
  if (target == "/serve") {
    ServeRequest serve;
    if (base::Error err = ReadBody(req, serve)) return Refusal(err);
    auto id = node.AddServe(serve);
    if (!id.ok()) return Refusal(id.error());
    return JSONReply(http::status::ok, json::Encode(ServeID{*id}));
  }
  if (target == "/unserve") {
    ServeID id;
    if (base::Error err = ReadBody(req, id)) return Refusal(err);
    return Done(node.RemoveServe(id.ID) ? base::OK() : base::Coded("not-found", "no such serve entry"));
  }
  if (target == "/logout") return Done(node.Logout());
  if (target == "/test/approve") return Done(node.Approve());
  if (target == "/test/approve-machine") return Done(node.ApproveMachine());
  if (target == "/test/url") {
    URLRequest url;
    if (base::Error err = ReadBody(req, url)) return Refusal(err);
    node.SetLoginURL(url.URL);
    return Done(base::OK());
  }
  if (target == "/test/certs") {
    CertsRequest certs;
    if (base::Error err = ReadBody(req, certs)) return Refusal(err);
    return Done(node.SetCerts(certs.On));
  }
  if (target == "/test/expire") return Done(node.Expire());
  if (target == "/test/enable-feature") {
    FeatureRequest feature;
    if (base::Error err = ReadBody(req, feature)) return Refusal(err);
    return Done(node.EnableFeature(feature.Feature));
  }
  if (target == "/test/exit") return standin_kit::ExitAfterReply(req, crash_fd);
  return NotFound();
}

// Prints a command line mistake and gives exit status 2, which keeps it apart from the status 1
// used for failures at startup.
int Usage(const std::string& message) {
  std::fprintf(stderr, "tailscaled: %s\n", message.c_str());
  return 2;
}

}  // namespace

int RunDaemon(const std::vector<std::string>& args) {
  static const char* const kFlags[] = {"tun", "socket", "state", "statedir", "port", "socks5-server"};
  std::map<std::string, std::string> flags;
  for (const std::string& arg : args) {
    const size_t eq = arg.find('=');
    const std::string name = arg.rfind("--", 0) == 0 && eq != std::string::npos ? arg.substr(2, eq - 2) : "";
    bool known = false;
    for (const char* flag : kFlags) known = known || name == flag;
    if (!known) return Usage("unknown flag or argument " + arg);
    if (!flags.emplace(name, arg.substr(eq + 1)).second) return Usage("flag given twice: --" + name);
  }
  for (const char* flag : kFlags) {
    if (flags.count(flag) == 0) return Usage(std::string("missing flag --") + flag);
  }
  if (flags["tun"] != "userspace-networking") return Usage("only --tun=userspace-networking is supported");
  if (flags["port"] != "0") return Usage("only --port=0 is supported");
  for (const char* flag : {"socket", "state", "statedir"}) {
    if (flags[flag].empty()) return Usage(std::string("empty --") + flag);
  }

  if (base::Error err = base::BlockTerminationSignals()) {
    std::fprintf(stderr, "tailscaled: %s\n", err.message().c_str());
    return 1;
  }
  auto signals = base::SignalSubscription::Subscribe();
  const char* home = std::getenv("HOME");
  auto scenario = LoadScenario(home != nullptr ? standin_kit::ScenarioFile(home) : "");
  if (!signals.ok() || !scenario.ok()) {
    std::fprintf(stderr, "tailscaled: %s\n", (signals.ok() ? scenario.error() : signals.error()).message().c_str());
    return 1;
  }
  if (scenario->Registry.empty()) scenario->Registry = base::JoinPath(home != nullptr ? home : "", "devices.json");
  if (base::Error err = base::MakePrivateDir(flags["statedir"])) {
    std::fprintf(stderr, "tailscaled: statedir: %s\n", err.message().c_str());
    return 1;
  }
  auto node = Node::Start(std::move(*scenario), flags["state"]);
  if (!node.ok()) {
    std::fprintf(stderr, "tailscaled: %s\n", node.error().message().c_str());
    return 1;
  }
  auto socks = SocksServer::Listen(flags["socks5-server"], **node);
  if (!socks.ok()) {
    std::fprintf(stderr, "tailscaled: %s\n", socks.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "SOCKS5 listening on %s\n", (*socks)->Address().c_str());

  const std::string socket_path = flags["socket"];
  Node& n = **node;
  auto served = standin_kit::ServeControl(
      socket_path, signals->Fd(), [&n](httpd::Request& req, int crash_fd) { return Handle(n, req, crash_fd); },
      [&socks] { (*socks)->Stop(); });
  if (!served.ok()) {
    std::fprintf(stderr, "tailscaled: %s\n", served.error().message().c_str());
    return 1;
  }
  return *served;
}

}  // namespace tailscale_standin
