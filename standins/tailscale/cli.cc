// The stand-in `tailscale` CLI: up, status, serve and funnel, each a client of the daemon's
// control socket.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/fd.h"
#include "base/file.h"
#include "base/signals.h"
#include "base/strings.h"
#include "standins/kit/unix_http.h"
#include "standins/tailscale/control.h"
#include "standins/tailscale/programs.h"

namespace tailscale_standin {

namespace {

namespace http = boost::beast::http;
using namespace standin_kit;  // the stand-ins' own kit

// The daemon at `socket`, called as the real CLI calls it.
standin_kit::Daemon DaemonAt(const std::string& socket) { return {socket, "local-tailscaled.sock", "connect"}; }


// Callers return the 1 from here as their exit status. Serve also passes on a failure of
// StillServed, so a status document that does not parse prints these words too.
int NoDaemon(const base::Error& err) {
  Print(stderr, "failed to connect to local tailscaled; it doesn't appear to be running (" + err.message() + ")\n");
  return 1;
}

// What Up reads on each poll: BackendState decides when to stop, AuthURL what link to show.
struct Status {
  std::string BackendState;
  std::string AuthURL;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("BackendState", self.BackendState, json::kAlways);
    field("AuthURL", self.AuthURL, json::kAlways);
  }
};

// Accepts just these two spellings. For "1" or an empty value it returns nothing, and Up then
// rejects the flag as malformed.
std::optional<bool> ParseBool(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Posts the settings once, then polls the status until the node is running or waits for approval,
// printing login links on the way. Malformed flags give 2; refusals, failed calls and signals give
// 1.
int Up(const std::string& socket, const std::vector<std::string>& args) {
  bool as_json = false;
  UpRequest req;
  for (const std::string& arg : args) {
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    // A bare "--json" means true, and "--json=false" is parsed from its value. Flags that need
    // text test eq instead, so a bare "--hostname" is malformed while "--hostname=" sets an empty
    // name.
    const std::optional<bool> flag = eq == std::string::npos ? std::optional<bool>(true) : ParseBool(value);
    if (name == "--json" && flag) {
      as_json = *flag;
    } else if (name == "--accept-dns" && flag) {
    } else if (name == "--accept-routes" && flag) {
      // Turned off explicitly, the flag is accepted and changes nothing in the request.
      if (*flag) {
        Print(stderr, "--accept-routes is not supported on Synology; see https://github.com/tailscale/tailscale/issues/1995\n");
        return 1;
      }
    } else if (name == "--hostname" && eq != std::string::npos) {
      req.Hostname = value;
    } else if (name == "--login-server" && eq != std::string::npos) {
      req.LoginServer = value;
    } else if (name == "--auth-key" && eq != std::string::npos) {
      // The key itself is not accepted on the command line, just the path of a file holding it.
      if (value.rfind("file:", 0) != 0) {
        Print(stderr, "tailscale: --auth-key must be file:PATH\n");
        return 2;
      }
      const std::string path = value.substr(5);
      auto fd = base::Open(path, O_RDONLY);
      // A failed open is carried on as the read's error, so the one check below covers both.
      auto key = fd.ok() ? base::ReadLimited(fd->Get(), 64 * 1024) : base::Result<std::string>(fd.error());
      if (!key.ok()) {
        Print(stderr, "tailscale: reading auth key: " + key.error().message() + "\n");
        return 1;
      }
      // Key files often end in a newline, which must not become part of the key.
      req.AuthKey = base::TrimSpace(*key);
    } else {
      Print(stderr, "tailscale up: unknown or malformed flag " + arg + "\n");
      return 2;
    }
  }
  // Taken before the request is posted, so a failure here ends the command with the daemon not yet
  // asked.
  auto signals = base::SignalSubscription::Subscribe();
  if (!signals.ok()) return 1;

  auto answer = Call(DaemonAt(socket), http::verb::post, "/up", json::Encode(req));
  if (!answer.ok()) return NoDaemon(answer.error());
  if (answer->status != 200) {
    const ErrorReply refusal = RefusalOf(*answer);
    // With this code the refusal's Message is the value to print after --login-server=, not a
    // sentence.
    if (refusal.Code == kCodeNonDefault) {
      Print(stderr,
            "Error: changing settings via 'tailscale up' requires mentioning all\n"
            "non-default flags. ...\n\n\t--login-server=" +
                refusal.Message + "\n");
    } else {
      Print(stderr, "backend error: " + refusal.Message + "\n");
    }
    return 1;
  }

  // The last link printed. Polling sees the same link many times, so it is shown once and again
  // only when it changes.
  std::string shown_url;
  for (;;) {
    auto status = Call(DaemonAt(socket), http::verb::get, "/status");
    if (!status.ok()) return NoDaemon(status.error());
    Status st;
    if (status->status != 200 || json::Decode(status->body, st, json::Mode::kLenient)) {
      Print(stderr, "tailscale: unexpected status answer\n");
      return 1;
    }
    // Waiting for an administrator's approval also ends the command with 0.
    if (st.BackendState == "Running" || st.BackendState == "NeedsMachineAuth") {
      // JSON goes to stdout and text for people to stderr. A --json run that needs a login prints
      // more than one document, so a reader has to take them as a stream.
      if (as_json) {
        json::OrderedValue done = json::OrderedValue::object();
        done["BackendState"] = st.BackendState;
        Print(stdout, PrettyJSON(done, ' ', 2) + "\n");
      } else if (st.BackendState == "Running") {
        Print(stderr, "Success.\n");
      } else {
        Print(stderr, "\nTo approve your machine, visit (as admin):\n\n\thttps://login.tailscale.com/admin/machines\n\n");
      }
      return 0;
    }
    if (!st.AuthURL.empty() && st.AuthURL != shown_url) {
      shown_url = st.AuthURL;
      if (as_json) {
        json::OrderedValue login = json::OrderedValue::object();
        login["AuthURL"] = st.AuthURL;
        login["QR"] = "data:image/png;base64,AAAA";
        login["BackendState"] = st.BackendState;
        Print(stdout, PrettyJSON(login, '\t', 1) + "\n");
      } else {
        Print(stderr, "\nTo authenticate, visit:\n\n\t" + st.AuthURL + "\n\n");
      }
    }
    // Serves as the pause between polls as well as the check for a signal.
    if (signals->Arrives(50)) return 1;
  }
}

// True when the daemon's serve configuration still holds the entry `id`.
base::Result<bool> StillServed(const std::string& socket, const std::string& id) {
  auto answer = Call(DaemonAt(socket), http::verb::get, "/serve-status");
  if (!answer.ok()) return answer.error();
  auto doc = json::Parse(answer->body);
  if (!doc.ok()) return doc.error();
  const auto fg = doc->find("Foreground");
  // A document without a Foreground object means the entry is gone and is not an error. The type
  // is tested before contains looks inside.
  return fg != doc->end() && fg->is_object() && fg->contains(id);
}

// Complete ends the wait, and ShouldWait chooses between polling on and leaving at once.
struct FeatureAnswer {
  bool Complete = false;
  std::string Text, URL;
  bool ShouldWait = false;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("Complete", self.Complete, json::kAlways);
    field("Text", self.Text, json::kAlways);
    field("URL", self.URL, json::kAlways);
    field("ShouldWait", self.ShouldWait, json::kAlways);
  }
};

// When `feature` is off for the tailnet: prints the control server's text and link, then exits
// 0 or, when told to wait, waits until it is on ("Success."). The exit status to end with, or
// -1 to go on.
int AwaitFeature(const std::string& socket, const std::string& feature, base::SignalSubscription& signals) {
  // shown lasts across the polls, so the text and link are printed once.
  for (bool shown = false;;) {
    auto answer = Call(DaemonAt(socket), http::verb::get, "/query-feature?feature=" + feature);
    if (!answer.ok()) return NoDaemon(answer.error());
    FeatureAnswer info;
    if (answer->status != 200 || json::Decode(answer->body, info, json::Mode::kLenient)) {
      Print(stderr, "tailscale: unexpected feature answer\n");
      return 1;
    }
    if (info.Complete) {
      // A feature that was on from the start passes silently; the word appears only after the user
      // was asked to act.
      if (shown) Print(stdout, "Success.\n");
      // 0 is a real exit status here, so going on needs a value outside that range. Serve returns
      // any code of 0 or more.
      return -1;
    }
    if (!shown) {
      if (!info.Text.empty()) Print(stdout, "\n" + info.Text + "\n");
      if (!info.URL.empty()) Print(stdout, "\n         " + info.URL + "\n\n");
      shown = true;
    }
    // The command ends with 0 although nothing is being served, so the status alone does not tell
    // a caller that an entry exists.
    if (!info.ShouldWait) return 0;
    if (signals.Arrives(200)) return 1;
  }
}

// serve/funnel --yes --https=PORT|--http=PORT TARGET: one foreground entry while this runs.
int Serve(const std::string& socket, bool funnel, const std::vector<std::string>& args) {
  const std::string command = funnel ? "funnel" : "serve";
  bool yes = false;
  // Empty until a port flag is read. A second port flag fails the !req test and is reported as
  // malformed.
  std::optional<ServeRequest> req;
  std::string target;
  for (const std::string& arg : args) {
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    if (arg == "--yes" || arg == "--yes=true") {
      yes = true;
    } else if ((name == "--https" || (name == "--http" && !funnel)) && eq != std::string::npos && !req) {
      req = ServeRequest{funnel, name == "--https", std::atoi(arg.c_str() + eq + 1), ""};
      // Converting the number back catches what atoi lets through: "80x" and "0443" read as 80 and
      // 443, which no longer equal the text given.
      if (std::to_string(req->Port) != arg.substr(eq + 1)) {
        Print(stderr, "tailscale " + command + ": invalid port in " + arg + "\n");
        return 2;
      }
    } else if (arg.rfind("-", 0) != 0 && target.empty()) {
      target = arg;
    } else {
      Print(stderr, "tailscale " + command + ": unknown or malformed argument " + arg + "\n");
      return 2;
    }
  }
  if (!req || target.empty() || !ParseTarget(target)) {
    Print(stderr, "usage: tailscale " + command + " --yes --https=PORT http://127.0.0.1:PORT\n");
    return 2;
  }
  // Tested after the usage checks, so a malformed command gives 2 even without --yes.
  if (!yes) {
    Print(stderr, "tailscale " + command + ": this stand-in asks no questions; pass --yes\n");
    return 1;
  }
  // Left empty when the port flag was read, because the target may come before or after it.
  req->Target = target;
  auto signals = base::SignalSubscription::Subscribe();
  if (!signals.ok()) return 1;
  // As the client does, HTTPS serve and funnel first ask whether the tailnet allows them.
  if (req->HTTPS || funnel) {
    // Plain HTTP serve skips this question. Funnel does not accept --http above, so it always
    // asks.
    if (int code = AwaitFeature(socket, funnel ? "funnel" : "serve", *signals); code >= 0) return code;
  }
  auto answer = Call(DaemonAt(socket), http::verb::post, "/serve", json::Encode(*req));
  if (!answer.ok()) return NoDaemon(answer.error());
  ServeID id;
  // An answer without an ID counts as a refusal, since the ID is needed both to watch the entry
  // and to remove it.
  if (answer->status != 200 || json::Decode(answer->body, id, json::Mode::kLenient) || id.ID.empty()) {
    Print(stderr, "error: " + RefusalOf(*answer).Message + "\n");
    return 1;
  }
  // Used just in the printed address, so a status that cannot be read leaves the placeholder and
  // does not stop the command.
  std::string name = "<node>";
  if (auto status = Call(DaemonAt(socket), http::verb::get, "/status"); status.ok()) {
    auto doc = json::Parse(status->body);
    if (doc.ok() && doc->is_object() && (*doc)["Self"].is_object() && (*doc)["Self"]["DNSName"].is_string()) name = (*doc)["Self"]["DNSName"].get<std::string>();
    // DNS names may end in a root dot: "node.example." is printed as "node.example".
    if (!name.empty() && name.back() == '.') name.pop_back();
  }
  // HTTPS on 443 and HTTP on 80 are printed without a port, while HTTPS on 8443 gets ":8443".
  const bool default_port = req->Port == (req->HTTPS ? 443 : 80);
  Print(stdout, std::string(funnel ? "Available on the internet:" : "Available within your tailnet:") + "\n\n" +
                    (req->HTTPS ? "https://" : "http://") + name + (default_port ? "" : ":" + std::to_string(req->Port)) +
                    "/\n|-- proxy " + target + "\n\nPress Ctrl+C to exit.\n");
  // The entry is meant to last as long as this process. A signal is the normal way out and leads
  // to the removal below; an entry that vanishes earlier ends the command with 1.
  while (!signals->Arrives(200)) {
    auto served = StillServed(socket, id.ID);
    if (!served.ok()) return NoDaemon(served.error());
    if (!*served) {
      Print(stderr, "tailscale " + command + ": the daemon dropped this entry\n");
      return 1;
    }
  }
  // The exit status is 0 only when the daemon confirms the removal.
  auto removed = Call(DaemonAt(socket), http::verb::post, "/unserve", json::Encode(id));
  return removed.ok() && removed->status == 200 ? 0 : 1;
}

// `logout`: the node key expires at the control server. One that does not answer keeps the
// command waiting, as the real client waits, until it is killed.
int Logout(const std::string& socket) {
  auto signals = base::SignalSubscription::Subscribe();
  if (!signals.ok()) return 1;
  auto answer = Call(DaemonAt(socket), http::verb::post, "/logout");
  if (!answer.ok()) return NoDaemon(answer.error());
  if (answer->status == 200) return 0;
  const ErrorReply refusal = RefusalOf(*answer);
  // This refusal does not return at once: the command stays until a signal arrives and then ends
  // with 1. Other refusals are printed straight away.
  if (refusal.Code == "unreachable") {
    while (!signals->Arrives(200)) {
    }
    return 1;
  }
  Print(stderr, "backend error: " + refusal.Message + "\n");
  return 1;
}

// `status --json`, `serve status --json`, `funnel status --json`: the daemon's document as is.
int Show(const std::string& socket, const std::string& target) {
  // target is the request path with any query. The body is printed without being parsed, and a
  // refusal goes to stderr, so stdout holds nothing but the daemon's document.
  auto answer = Call(DaemonAt(socket), http::verb::get, target);
  if (!answer.ok()) return NoDaemon(answer.error());
  if (answer->status != 200) {
    Print(stderr, "tailscale: " + RefusalOf(*answer).Message + "\n");
    return 1;
  }
  Print(stdout, answer->body);
  return 0;
}

}  // namespace

// The socket flag has to come first and the subcommand second. A subcommand form that no branch
// accepts falls through to the last message and gives 2.
int RunCLI(const std::vector<std::string>& args) {
  // "--socket=" is 9 characters long, so a first argument of exactly that size names no socket.
  if (args.size() < 2 || args[0].rfind("--socket=", 0) != 0 || args[0].size() == 9) {
    Print(stderr, "usage: tailscale --socket=SOCK <up|status|serve|funnel> ...\n");
    return 2;
  }
  // Done before any subcommand runs, so it precedes their signal subscriptions.
  if (base::Error err = base::BlockTerminationSignals()) return 1;
  const std::string socket = args[0].substr(9);
  const std::string& command = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  if (command == "up") return Up(socket, rest);
  if (command == "logout" && rest.empty()) return Logout(socket);
  if (command == "status") {
    // --json, with --peers=false leaving the peer list out; flags in any order.
    bool as_json = false, peers = true, known = true;
    for (const std::string& arg : rest) {
      if (arg == "--json" || arg == "--json=true") {
        as_json = true;
      } else if (arg == "--peers=false") {
        peers = false;
      } else if (arg != "--peers" && arg != "--peers=true") {
        known = false;
      }
    }
    // Without --json, or with an unknown flag, the command is reported as unsupported.
    if (as_json && known) return Show(socket, peers ? "/status" : "/status?peers=false");
  }
  if (command == "serve" || command == "funnel") {
    if (!rest.empty() && rest[0] == "status") {
      // Other forms of status fall through to the error below; they must not reach Serve, which
      // would take the word "status" as its target.
      if (rest.size() == 2 && rest[1] == "--json") return Show(socket, "/serve-status");
    } else {
      return Serve(socket, command == "funnel", rest);
    }
  }
  Print(stderr, "tailscale: unknown or unsupported command\n");
  return 2;
}

}  // namespace tailscale_standin
