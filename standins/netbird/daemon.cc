// The stand-in NetBird daemon (`netbird service run`): its command line and environment, the
// control socket's handler, and its life from start to SIGTERM.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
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
#include "standins/netbird/peer.h"
#include "standins/netbird/programs.h"
#include "standins/netbird/socks.h"
#include "standins/kit/daemon_reply.h"
#include "standins/kit/registry.h"

// The whole environment is needed because getenv can look up a known name but cannot reveal an
// unexpected one.
extern char** environ;

namespace netbird_standin {

namespace {

namespace http = boost::beast::http;
using namespace standin_kit;  // the stand-ins' own kit

// The body of POST /test/deny; its lines are handed to the peer as they came.
struct DenyRequest {
  std::vector<std::string> Lines;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("lines", self.Lines, json::kAlways);
  }
};

// The body of POST /test/url. CodePhrase has the meaning it has in UpReply: the URL leaves out the
// code and the CLI has to name it.
struct URLRequest {
  std::string URL;
  bool CodePhrase = false;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("url", self.URL, json::kAlways);
    field("codePhrase", self.CodePhrase, json::kAlways);
  }
};

// `crash_fd` (an event descriptor) is written to end the daemon as after a crash.
httpd::Reply Handle(Peer& peer, httpd::Request& req, int crash_fd) {
  // The GET paths are settled first and the rest is POST only. An unknown path and a known path
  // asked with the wrong method both end in NotFound.
  const auto [target, get, post] = standin_kit::AskedOf(req);
  if (get && target == "/status") return JSONReply(http::status::ok, peer.StatusJSON());
  if (get && target.rfind("/login/", 0) == 0) {
    uint64_t id = 0;
    const char* begin = target.data() + 7;
    const char* end = target.data() + target.size();
    const auto [at, ec] = std::from_chars(begin, end, id);
    // The digits must fill the whole rest of the path: `/login/12` gives 12, while `/login/12x`,
    // `/login/` and a number too large for 64 bits are not found.
    if (ec != std::errc() || at != end || begin == end) return NotFound();
    return JSONReply(http::status::ok, json::Encode(peer.Login(id)));
  }
  if (!post) return NotFound();
  if (target == "/up") {
    UpRequest up;
    // A body that cannot be read is refused before the peer is asked, so its state stays as it
    // was.
    if (base::Error err = ReadBody(req, up, standin_kit::EmptyBody::kNoMembers)) return Refusal(err);
    auto reply = peer.Up(up);
    if (!reply.ok()) return Refusal(reply.error());
    return JSONReply(http::status::ok, json::Encode(*reply));
  }
  if (target == "/deregister") return Done(peer.Deregister());
  if (target == "/test/complete") return Done(peer.Complete());
  if (target == "/test/deny") {
    DenyRequest deny;
    if (base::Error err = ReadBody(req, deny, standin_kit::EmptyBody::kNoMembers)) return Refusal(err);
    return Done(peer.Deny(std::move(deny.Lines)));
  }
  if (target == "/test/expire") return Done(peer.Expire());
  if (target == "/test/url") {
    URLRequest url;
    if (base::Error err = ReadBody(req, url, standin_kit::EmptyBody::kNoMembers)) return Refusal(err);
    // Checked before SetLoginURL, so a refused request leaves the peer's current URL in place.
    if (url.URL.empty()) return Refusal(base::Coded("bad-request", "no url"));
    peer.SetLoginURL(url.URL, url.CodePhrase);
    return Done(base::OK());
  }
  if (target == "/test/exit") return standin_kit::ExitAfterReply(req, crash_fd);
  return NotFound();
}

// Status 2 stands for a wrong command line or environment, and Fail's 1 for a start that failed
// after those were accepted.
int Usage(const std::string& message) {
  std::fprintf(stderr, "netbird service run: %s\n", message.c_str());
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "netbird service run: %s\n", message.c_str());
  return 1;
}

// The netstack setup the daemon must be started with; an error names the first variable that
// is missing or wrong, or an NB_ or WT_ variable that does not belong (they override flags).
std::string CheckEnvironment(const std::string& home, int& socks_port) {
  // Serves twice: as the list of NB_ and WT_ names that may be present, and as the values that
  // must be. The empty port value is not compared, since any port may be given.
  const std::map<std::string, std::string> want = {
      {"USER", "Corvane"},
      {"NB_STATE_DIR", home},
      {"NB_USE_NETSTACK_MODE", "true"},
      {"NB_NETSTACK_SKIP_PROXY", "false"},
      {"NB_ENABLE_NETSTACK_LOCAL_FORWARDING", "true"},
      {"NB_SOCKS5_LISTENER_ADDRESS", "127.0.0.1"},
      {"NB_SOCKS5_LISTENER_PORT", ""},
  };
  std::map<std::string, std::string> have;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    // Runs while the environment is still being collected, so an unexpected variable is reported
    // ahead of a missing or wrong one.
    if ((name.rfind("NB_", 0) == 0 || name.rfind("WT_", 0) == 0) && want.count(name) == 0) {
      return "unexpected environment variable " + name;
    }
    // An entry without an equals sign has its whole text as the name and gets an empty value.
    have[name] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  // The map is sorted, so the first problem reported is the first by name, whatever the order of
  // the environment: NB_ENABLE_NETSTACK_LOCAL_FORWARDING comes first and USER last.
  for (const auto& [name, value] : want) {
    const auto it = have.find(name);
    if (it == have.end()) return "missing environment variable " + name;
    // The one variable with a free value. The parsed number goes out through `socks_port`, and the
    // text must be used up, so `1080x` is refused.
    if (name == "NB_SOCKS5_LISTENER_PORT") {
      const std::string& text = it->second;
      const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), socks_port);
      if (ec != std::errc() || at != text.data() + text.size() || text.empty() || text[0] == '0' ||
          socks_port > 65535) {
        return "NB_SOCKS5_LISTENER_PORT is not a port: " + text;
      }
    } else if (it->second != value) {
      return name + " must be " + value + ", not " + it->second;
    }
  }
  return "";
}

}  // namespace

// Checks the command line and environment, then starts the peer, the SOCKS proxy and the control
// socket in that order, since each later one uses the earlier. A failed step returns at once, and
// the locals' destructors undo what was started.
int RunDaemon(const std::vector<std::string>& args) {
  // service run --config CONFIG --daemon-addr unix://SOCK --log-file console --log-level error
  // --disable-profiles --disable-networks
  const std::vector<std::string> shape = {
      "service",    "run",     "--config",    "",      "--daemon-addr",      "",
      "--log-file", "console", "--log-level", "error", "--disable-profiles", "--disable-networks"};
  if (args.size() != shape.size()) return Usage("unexpected command line");
  // The empty entries, at 3 and 5, are the config path and the socket address; they are checked
  // separately below.
  for (size_t i = 0; i < shape.size(); ++i) {
    if (!shape[i].empty() && args[i] != shape[i]) return Usage("unexpected argument " + args[i]);
  }
  const std::string& config = args[3];
  const std::string& addr = args[5];
  if (config.empty()) return Usage("empty --config");
  if (addr.rfind("unix://", 0) != 0 || addr.size() == 7) return Usage("--daemon-addr must be unix://PATH");
  const std::string socket_path = addr.substr(7);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Usage("HOME is not set");
  int socks_port = 0;
  // Passing HOME makes NB_STATE_DIR have to equal it exactly, as text.
  if (const std::string wrong = CheckEnvironment(home, socks_port); !wrong.empty()) return Usage(wrong);

  // Comes before anything that may start a thread: new threads inherit the signal mask, so a
  // termination signal is left for the subscription.
  if (base::Error err = base::BlockTerminationSignals()) return Fail(err.message());
  auto signals = base::SignalSubscription::Subscribe();
  if (!signals.ok()) return Fail(signals.error().message());
  auto scenario = LoadScenario(standin_kit::ScenarioFile(home));
  if (!scenario.ok()) return Fail(scenario.error().message());
  // Filled in here because the scenario is moved into the peer below.
  if (scenario->Registry.empty()) scenario->Registry = base::JoinPath(home, "devices.json");
  if (!Accepts(scenario->Version, "--disable-networks")) {
    std::fputs(UnknownFlag("--disable-networks", "service run").c_str(), stderr);
    return 1;
  }
  // Read before the move on the next line, after which `scenario` no longer holds its version.
  const bool every_address = !ProxyOnLoopback(scenario->Version);
  auto peer = Peer::Start(std::move(*scenario), config);
  if (!peer.ok()) return Fail(peer.error().message());
  // The proxy is given a reference to the peer. Declared after it, it is destroyed first, so the
  // peer outlives it.
  auto socks = SocksServer::Listen(socks_port, **peer, every_address);
  if (!socks.ok()) return Fail(socks.error().message());

  Peer& p = **peer;
  // Both callbacks refer to locals of this function, so neither may run after it returns. The
  // second one stops the proxy, and the value served becomes the process's exit status.
  auto served = standin_kit::ServeControl(
      socket_path, signals->Fd(), [&p](httpd::Request& req, int crash_fd) { return Handle(p, req, crash_fd); },
      [&socks] { (*socks)->Stop(); });
  if (!served.ok()) return Fail(served.error().message());
  return *served;
}

}  // namespace netbird_standin
