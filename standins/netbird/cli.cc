// The stand-in `netbird` CLI: `status --json` and `up`, each a client of the daemon's control
// socket.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/file.h"
#include "base/signals.h"
#include "base/strings.h"
#include "standins/kit/registry.h"
#include "standins/kit/unix_http.h"
#include "standins/netbird/control.h"
#include "standins/netbird/peer.h"
#include "standins/netbird/programs.h"

namespace netbird_standin {

namespace {

namespace http = boost::beast::http;
using namespace standin_kit;  // the stand-ins' own kit

// The daemon at `socket`, called as the real CLI calls it.
standin_kit::Daemon DaemonAt(const std::string& socket) { return {socket, "netbird-daemon", "dial unix"}; }

// Passed to Arrives between two polls of a login, so the pause is also where a signal is noticed.
constexpr int kPollMs = 50;

// Exit status 1 marks a failure while running a command; Usage keeps 2 for a command line that is
// not taken.
int NoDaemon(const base::Error& err) {
  Print(stderr, "Error: failed to connect to daemon error: " + err.message() + "\n");
  return 1;
}

int Usage(const std::string& message) {
  Print(stderr, "netbird: " + message + "\n");
  return 2;
}

// The scenario in the client's home, as the daemon reads it; the default one when there is none
// or it cannot be read (the daemon reports that).
Scenario ClientScenario() {
  // An empty HOME counts as unset, so no scenario path is built from it.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Scenario();
  auto scenario = LoadScenario(standin_kit::ScenarioFile(home));
  return scenario.ok() ? *scenario : Scenario();
}

int Status(const std::string& socket) {
  auto answer = Call(DaemonAt(socket), http::verb::get, "/status");
  if (!answer.ok()) return NoDaemon(answer.error());
  // Call reports only transport failures as errors, so a refusal by the daemon has to be caught
  // here by its status.
  if (answer->status != 200) {
    Print(stderr, "Error: status failed: " + RefusalOf(*answer).Message + "\n");
    return 1;
  }
  Print(stdout, answer->body);  // one line, no newline after it
  return 0;
}

// up --management-url URL --hostname corvane --disable-client-routes --disable-server-routes
//    --disable-dns --disable-ipv6 --allow-server-ssh=false --allow-remote-jobs=false
//    --no-browser --wireguard-port=0 [--setup-key-file PATH]
int Up(const std::string& socket, const std::vector<std::string>& args) {
  // An empty string marks a free slot, here index 1, the URL. The other arguments must match in
  // text and in position.
  const std::vector<std::string> shape = {"--management-url",
                                          "",
                                          "--hostname",
                                          "corvane",
                                          "--disable-client-routes",
                                          "--disable-server-routes",
                                          "--disable-dns",
                                          "--disable-ipv6",
                                          "--allow-server-ssh=false",
                                          "--allow-remote-jobs=false",
                                          "--no-browser",
                                          "--wireguard-port=0"};
  // The shape has 12 entries, so a run with a key has 14: the flag at index 12 and the path at 13.
  // The size is compared first, which keeps the index in range.
  const bool with_key = args.size() == shape.size() + 2 && args[shape.size()] == "--setup-key-file";
  if (args.size() != shape.size() && !with_key) return Usage("up: unexpected command line");
  for (size_t i = 0; i < shape.size(); ++i) {
    if (!shape[i].empty() && args[i] != shape[i]) return Usage("up: unexpected argument " + args[i]);
  }
  // A release refuses the flags it does not know before anything else.
  const Scenario scenario = ClientScenario();
  for (const std::string& arg : args) {
    // Cuts the value off: `--wireguard-port=0` becomes `--wireguard-port`. Without an equals sign,
    // find gives npos and substr keeps the whole argument. Values in slots of their own, such as
    // the host name, lack the leading dashes and are skipped.
    const std::string flag = arg.substr(0, arg.find('='));
    if (flag.rfind("--", 0) == 0 && !Accepts(scenario.Version, flag)) {
      Print(stderr, UnknownFlag(flag, "up"));
      return 1;
    }
  }
  UpRequest req;
  req.ManagementURL = args[1];
  req.Hostname = args[3];
  if (req.ManagementURL.empty()) return Usage("up: empty --management-url");
  // The key file is read before the daemon is called, so an unreadable file ends the run with no
  // login begun.
  if (with_key) {
    auto fd = base::Open(args.back(), O_RDONLY);
    auto key =
        fd.ok() ? base::ReadLimited(fd->Get(), size_t{64} * 1024) : base::Result<std::string>(fd.error());
    if (!key.ok()) {
      Print(stderr, "Error: read setup key file: " + key.error().message() + "\n");
      return 1;
    }
    // Trimming keeps a newline at the end of the file out of the key. Assigning also makes the
    // optional non-null, which is what tells a key login from an interactive one.
    req.SetupKey = base::TrimSpace(*key);
  }
  // RunCLI has already blocked the termination signals, so from here on one takes effect only
  // where Arrives is asked.
  auto signals = base::SignalSubscription::Subscribe();
  if (!signals.ok()) return 1;
  // A failure set by the scenario is printed before the POST, so the daemon never hears of this
  // run.
  if (!scenario.UpFailure.empty()) {
    Print(stderr, scenario.UpFailure + "\n");
    return 1;
  }

  auto answer = Call(DaemonAt(socket), http::verb::post, "/up", json::Encode(req));
  if (!answer.ok()) return NoDaemon(answer.error());
  UpReply reply;
  // Decode returns an error that is true on failure, so a 200 whose body cannot be decoded is
  // handled as a refusal too.
  if (answer->status != 200 || json::Decode(answer->body, reply, json::Mode::kLenient)) {
    const ErrorReply refusal = RefusalOf(*answer);
    Print(stderr, refusal.Code == kCodeBadKey ? std::string(kKeyRefused) + "\n"
                                              : "Error: login failed: " + refusal.Message + "\n");
    return 1;
  }
  if (reply.Result == "connected") {
    Print(stdout, "Connected\n");
    return 0;
  }
  if (reply.Result == "already") {
    Print(stdout, "Already connected\n");
    return 0;
  }
  // Print flushes, so whoever reads the output has the URL while this process goes on waiting. The
  // space after the URL is written even when no code phrase follows.
  Print(stdout,
        "Use this URL to log in:\n\n" + reply.URL + " " + (reply.CodePhrase ? kCodePhrase : "") + "\n\n");
  // The id ties the polling to this one login: when another replaces it, the state becomes "ended"
  // and the loop leaves through its last branch.
  const std::string target = "/login/" + std::to_string(reply.Login);
  // There is no overall time limit: the loop goes on while the state is "pending" and ends on a
  // signal, a failed call, an unexpected answer or another state.
  for (;;) {
    if (signals->Arrives(kPollMs)) return 1;
    auto polled = Call(DaemonAt(socket), http::verb::get, target);
    if (!polled.ok()) return NoDaemon(polled.error());
    LoginState state;
    if (polled->status != 200 || json::Decode(polled->body, state, json::Mode::kLenient)) {
      Print(stderr, "Error: unexpected answer from the daemon\n");
      return 1;
    }
    if (state.State == "completed") {
      Print(stdout, "Connected\n");
      return 0;
    }
    if (state.State == "denied") {
      std::string text;
      for (const std::string& line : state.Lines) text += line + "\n";
      Print(stderr, text);
      return 1;
    }
    // Catches "ended" and every state not named above, so an unknown one stops the run instead of
    // being polled forever.
    if (state.State != "pending") {
      Print(stderr, "Error: login canceled\n");
      return 1;
    }
  }
}

// `deregister` (alias `logout`): through the daemon, within the client's own 15 s.
int Deregister(const std::string& socket) {
  auto signals = base::SignalSubscription::Subscribe();
  if (!signals.ok()) return 1;
  auto answer = Call(DaemonAt(socket), http::verb::post, "/deregister");
  if (!answer.ok()) return NoDaemon(answer.error());
  if (answer->status == 200) {
    Print(stdout, "Deregistered successfully\n");
    return 0;
  }
  const ErrorReply refusal = RefusalOf(*answer);
  // Only this code is held back before it is reported, in up to 75 steps of 200 ms (15000 / 200).
  // A signal cuts the wait short, but the same error and exit status follow.
  if (refusal.Code == "unreachable") {
    for (int waited = 0; waited < 15000 && !signals->Arrives(200); waited += 200) {
    }
  }
  Print(stderr, "Error: deregister: " + refusal.Message + "\n");
  return 1;
}

}  // namespace

// Takes the global flags in one fixed order, then the command and its own arguments; everything up
// to the dispatch is checked before the daemon is contacted.
int RunCLI(const std::vector<std::string>& args) {
  const std::vector<std::string> globals = {"--daemon-addr", "",     "--log-file", "console",
                                            "--log-level",   "error"};
  // Six global entries must be followed by at least a command, so `args[6]` exists and the range
  // that makes `rest` starts no later than the end.
  if (args.size() <= globals.size())
    return Usage(
        "usage: netbird --daemon-addr unix://SOCK --log-file console --log-level error <status|up> ...");
  for (size_t i = 0; i < globals.size(); ++i) {
    if (!globals[i].empty() && args[i] != globals[i]) return Usage("unexpected argument " + args[i]);
  }
  const std::string& addr = args[1];
  if (addr.rfind("unix://", 0) != 0 || addr.size() == 7) return Usage("--daemon-addr must be unix://PATH");
  // Must come before the dispatch, since Up and Deregister subscribe to these signals and rely on
  // their being blocked.
  if (base::Error err = base::BlockTerminationSignals()) return 1;
  const std::string socket = addr.substr(7);
  const std::string& command = args[globals.size()];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(globals.size()) + 1,
                                      args.end());
  if (command == "status" && rest.size() == 1 && rest[0] == "--json") return Status(socket);
  if (command == "up") return Up(socket, rest);
  if ((command == "deregister" || command == "logout") && rest.empty()) return Deregister(socket);
  return Usage("unknown or unsupported command " + command);
}

}  // namespace netbird_standin
