/*
 * Runs the two client programs as child processes and turns the JSON they print into snapshots and
 * coded errors. Open resolves both programs, prepares the private directory and starts the daemon
 * without waiting for it; Login, LoginWithServer and Logout first wait until it answers on its
 * socket. A login then advances through phases, each under a deadline, and only Inspect moves it
 * on, so it has to be called repeatedly. Configure starts one foreground command per mapping, and
 * Inspect later reads their output, restarts them and checks what is served. Stop ends the
 * children and removes the key file.
 */
#include "provider/tailscale_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/fd.h"
#include "base/file.h"
#include "connector/errors.h"
#include "connector/private_file.h"
#include "provider/errors.h"
#include "provider/support.h"
#include "provider/socks.h"
#include "provider/tailscale_checks.h"

namespace provider {

using base::Error;
using base::Result;
using Json = nlohmann::json;

Error TailscaleSession::Logout(const base::Context&) { return ErrUnavailable; }

// Goes with HasLoginWithServer returning false: a session that supports a chosen server overrides
// both.
Error TailscaleSession::LoginWithServer(const base::Context&, const std::string&, const std::string&,
                                        const std::string&) {
  return ErrUnavailable;
}

Error TailscaleDriver::CheckBinaries(const base::Context&) { return base::OK(); }

Result<TailscaleSnapshot> readTailscaleStatus(std::string_view output) {
  std::istringstream in{std::string(output)};
  return readTailscaleStatus(in);
}

Result<TailscaleSnapshot> readTailscaleStatus(std::istream& in) {
  // The members read below, by depth: a key not kept is dropped with its value as it comes.
  static const std::set<std::string> kTop = {"BackendState", "AuthURL",     "Self", "CurrentTailnet",
                                             "TailscaleIPs", "CertDomains", "Peer"};
  // Holds the key last seen at depths 1 to 3, with index 0 unused. The depth test in the key case
  // keeps the index within these four slots.
  std::vector<std::string> path(4);
  int peers = 0, online = 0;
  bool peer_list = false, peers_valid = true;
  // Depth 1 is a member of the document, depth 2 a member of that member, and so on; the end of an
  // object is reported at the depth of the object itself. For
  // {"Peer":{"a":{"Online":true},"b":{"Online":false}}} the keys "a" and "b" come at depth 2 and
  // "Online" at depth 3. Each peer's object_end then comes at depth 2, which counts it, and the
  // end of "Peer" at depth 1 sets peer_list. That example gives one peer online.
  const Json::parser_callback_t keep = [&](int depth, Json::parse_event_t event, Json& parsed) {
    const bool in_peers = depth >= 1 && path[1] == "Peer";
    switch (event) {
      case Json::parse_event_t::key: {
        if (depth > 3) return false;
        const std::string& key = parsed.get_ref<const std::string&>();
        path[static_cast<size_t>(depth)] = key;
        if (depth == 1) return kTop.count(key) > 0;
        if (depth == 2 && path[1] == "Self") return key == "DNSName" || key == "TailscaleIPs";
        if (depth == 2 && path[1] == "CurrentTailnet") return key == "Name";
        if (depth == 3) return in_peers && key == "Online";
        return true;
      }
      case Json::parse_event_t::object_end:
        if (depth == 1 && in_peers) peer_list = true;
        if (depth == 2 && in_peers) {
          ++peers;
          if (jsonFlag(parsed, "Online")) ++online;
          // Returning false discards the peer just counted, so the listing does not pile up in
          // memory.
          return false;
        }
        return true;
      case Json::parse_event_t::array_end:
      case Json::parse_event_t::value:
        // A peer that is not an object spoils the count, as it does for the whole document.
        if (depth == 2 && in_peers) {
          peers_valid = false;
          return false;
        }
        return true;
      default:
        return true;
    }
  };
  // With exceptions off, malformed input yields a discarded value, which the is_object test turns
  // into ErrUnavailable.
  const Json doc = Json::parse(in, keep, false);
  if (!doc.is_object()) return ErrUnavailable;
  TailscaleSnapshot snap;
  snap.BackendState = jsonText(doc, "BackendState");
  snap.AuthURL = jsonText(doc, "AuthURL");
  const Json& self = jsonMember(doc, "Self");
  snap.DNSName = jsonText(self, "DNSName");
  snap.Tailnet = jsonText(jsonMember(doc, "CurrentTailnet"), "Name");
  snap.IPs = jsonTexts(doc, "TailscaleIPs");
  if (snap.IPs.empty()) snap.IPs = jsonTexts(self, "TailscaleIPs");
  snap.CertDomains = jsonTexts(doc, "CertDomains");
  // Stays unset unless "Peer" was an object of objects: an empty object gives 0, while an absent
  // or null one gives no number at all.
  if (peer_list && peers_valid) snap.PeersOnline = online;
  return snap;
}

namespace {

const Error ErrProxyBind = base::Coded("proxy_bind_failed", "loopback proxy unavailable");
const Error ErrDaemonStartTimeout = base::Coded("daemon_start_timeout", "private socket unavailable");
const Error ErrLoginFailed = base::Coded("login_denied", "login command failed");
const Error ErrLoginExited = base::Coded("login_denied", "login command exited before completion");
const Error ErrUntrustedChallenge = base::Coded("login_url_rejected", "untrusted challenge");
const Error ErrFunnelCertificates = base::Coded("serve_prerequisite_missing", "Funnel requires HTTPS certificates");
const Error ErrServeExited = base::Coded("feature_approval_required", "Serve command exited before readiness");
const Error ErrForwardingCleanup = base::NewError("tailscale forwarding cleanup required");
const Error ErrCleanup = base::NewError("tailscale cleanup required");

// The longest line of a serve command's output that is looked at; longer ones are dropped.
constexpr size_t kServeLineLimit = 4096;

// The phases of a login. "url" waits for a login link, "login" for the administrator to use it,
// "approval" for the machine to be admitted, and "network" for the node to come up. An empty
// phase_ means that no login is being waited for.
constexpr const char* kPhaseURL = "url";
constexpr const char* kPhaseLogin = "login";
constexpr const char* kPhaseApproval = "approval";
constexpr const char* kPhaseNetwork = "network";

std::string withoutTrailingDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// A file that is already gone counts as success, so cleanup can be repeated.
Error removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::OK();
  return base::SysError("remove " + path, errno);
}

// Owns the daemon, the `up` command of a login and the serve commands. It copies the directory,
// timings and control URL from TailscaleExec but keeps only a pointer to Commands and a reference
// to the clock, so those two must outlive it.
class tailscaleExecSession final : public TailscaleSession {
 public:
  tailscaleExecSession(const TailscaleExec& exec, std::string cli, const base::Clock& clock)
      : dir_(exec.Dir),
        cli_(std::move(cli)),
        socket_(base::JoinPath(exec.Dir, "tailscaled.sock")),
        auth_key_(base::JoinPath(exec.Dir, "auth-key")),
        window_(exec.LoginWindow.count() > 0 ? exec.LoginWindow : std::chrono::milliseconds(60000)),
        control_url_(exec.ControlURL),
        timings_(exec.Timings),
        now_(clock),
        background_(exec.Commands == nullptr) {
    if (exec.Commands != nullptr) {
      commands_ = exec.Commands;
    } else {
      own_commands_.Dir = exec.Dir;
      // Points into this object, so the session must stay at one address; Open keeps it behind a
      // unique_ptr.
      commands_ = &own_commands_;
    }
  }

  Error start(const std::string& daemon_path) {
    Result<int> port = reserveLoopbackPort();
    if (!port.ok()) return ErrProxyBind;
    socks_ = "127.0.0.1:" + std::to_string(*port);
    Result<std::shared_ptr<connector::Process>> daemon =
        commands_->StartLogged(daemon_path, {"--tun=userspace-networking", "--socket=" + socket_,
                                       "--state=" + base::JoinPath(dir_, "tailscaled.state"), "--statedir=" + dir_,
                                       "--port=0", "--socks5-server=" + socks_},
                               [out = output_](std::string_view bytes) { out->Write(bytes); });
    if (!daemon.ok()) return ErrUnavailable;
    daemon_ = std::move(*daemon);
    return base::OK();
  }

  bool HasLoginWithServer() const override { return true; }
  std::string SOCKS() const override { return socks_; }
  bool Background() const override { return background_; }
  std::shared_ptr<connector::ClientOutput> Output() const override { return output_; }

  Error Login(const base::Context& ctx, const std::string& auth_key) override {
    return LoginWithServer(ctx, auth_key, "", "");
  }

  Error LoginWithServer(const base::Context& ctx, const std::string& auth_key, const std::string& server,
                        const std::string& origin) override {
    if (Error err = awaitSocket(ctx)) return err;
    if ((!server.empty() && !exactOrigin(server).ok()) || (!origin.empty() && !exactOrigin(origin).ok())) {
      return ErrUnavailable;
    }
    // While a login is held, a further call succeeds without starting another, and its key, server
    // and origin are ignored. login_ is released by finishLogin, not by the mere exit of the
    // command.
    if (login_) return base::OK();
    server_ = server;
    origin_ = origin;
    // The server is always named: after another server, `up` refuses to fall back silently.
    std::vector<std::string> args = {"--socket=" + socket_,    "up",
                                     "--json",                 "--accept-dns=false",
                                     "--accept-routes=false",  "--hostname=corvane",
                                     "--login-server=" + (server.empty() ? control_url_ : server)};
    // The key reaches the client through a private file, so that it does not show in the process
    // arguments. finishLogin deletes the file.
    if (!auth_key.empty()) {
      if (connector::WritePrivate(auth_key_, auth_key)) return ErrUnavailable;
      args.push_back("--auth-key=file:" + auth_key_);
    }
    Result<std::shared_ptr<connector::Process>> login = commands_->Start(cli_, args);
    if (!login.ok()) {
      (void)removeIfPresent(auth_key_);
      return ErrLoginFailed;
    }
    login_ = std::move(*login);
    started_ = now_.Now();
    phase_ = kPhaseURL;
    deadline_ = started_.Add(window_);
    return base::OK();
  }

  Result<TailscaleSnapshot> Inspect(const base::Context& ctx) override {
    // Asked before the daemon's health: an expired login has stopped the daemon itself, and phase_
    // stays set, so later calls repeat the timeout code instead of reporting a daemon that exited.
    if (Error err = deadlineError()) return err;
    if (!daemon_->Alive()) return errDaemonExited;
    // Whether `up` had ended before the read: one that ends during it (it sees the login done)
    // leaves a read that may still say "NeedsLogin", which is no failure.
    const bool login_ended = login_ && !login_->Alive();
    Result<TailscaleSnapshot> read = readStatus(ctx);
    if (!read.ok()) return read.error();
    TailscaleSnapshot snap = std::move(*read);
    snap.HTTP = http_;
    snap.LoginRunning = login_ && login_->Alive();

    // Moves the login along by the state just read. With the default waits, a link seen 20 s after
    // the start sets the deadline to 620 s. Approval asked for at 300 s keeps that deadline, as
    // login and approval share one wait. "Starting" at 400 s opens the network phase, which ends
    // at 460 s.
    if (!phase_.empty()) {
      const std::string& state = snap.BackendState;
      if (state == "Running") {
        // The phase is cleared only once the command is stopped and the key file gone; if that
        // fails, the next Inspect tries again.
        if (Error err = finishLogin()) return err;
        phase_.clear();
      } else if (state == "Starting") {
        // A login still in the "url" phase, such as one by key that needs no link, keeps its phase
        // and first deadline here.
        if (phase_ == kPhaseLogin || phase_ == kPhaseApproval) {
          phase_ = kPhaseNetwork;
          deadline_ = now_.Now().Add(timings_.network_wait);
        }
      } else if (state == "NeedsLogin") {
        if (!snap.AuthURL.empty()) {
          if (trustedTailscaleURL(snap.AuthURL, server_, origin_).empty()) return ErrUntrustedChallenge;
          if (phase_ == kPhaseURL) {
            phase_ = kPhaseLogin;
            deadline_ = now_.Now().Add(timings_.login_wait);
          }
        } else {
          // Only a hint in the snapshot: a link may still appear, and the error comes when the
          // window runs out.
          snap.Code = "control_unreachable";
        }
      } else if (state == "NeedsMachineAuth") {
        if (phase_ == kPhaseURL) deadline_ = now_.Now().Add(timings_.login_wait);
        phase_ = kPhaseApproval;
      }
      // Checked again because the read took time. A phase entered above is measured by its new
      // deadline, and a node that is running has no phase left to expire.
      if (Error err = deadlineError()) return err;
      if (phase_ == kPhaseLogin || phase_ == kPhaseApproval) snap.LoginDeadline = base::FormatRFC3339(deadline_);
      // Outside "Running" and "NeedsMachineAuth", an `up` that had ended before the read can no
      // longer complete the login.
      if (login_ended && state != "Running" && state != "NeedsMachineAuth") return ErrLoginExited;
    }

    if (!mappings_.empty()) {
      // Comes before the status query so that a link printed since the last call is already in
      // this snapshot.
      if (Error err = watchServes()) return err;
      snap.FeatureURL = feature_url_;
      Result<std::string> serve = runFor(ctx, timings_.status_read, {"serve", "status", "--json"});
      if (!serve.ok()) return serve.error();
      Result<ServeMode> mode = checkServeMode(*serve, withoutTrailingDot(snap.DNSName), mappings_, funnel_, http_);
      if (!mode.ok()) return mode.error();
      snap.Serving = mode->serving;
      snap.Funnel = mode->funnel;
      if (snap.Serving) {
        feature_url_.clear();
        snap.FeatureURL.clear();
      }
    }
    return snap;
  }

  // Replaces the forwards: the old commands are stopped first, then the choice between HTTP and
  // HTTPS is made afresh from the node's certificate domains, then one command is started for each
  // mapping. An empty list just stops serving.
  Error Configure(const base::Context& ctx, const std::vector<connector::PortMapping>& mappings,
                  bool funnel) override {
    if (Error err = ctx.Err()) return err;
    bool stopped = true;
    for (const auto& forward : forwards_) {
      // Stop returns an error that tests true on failure. The loop goes on after one, so the
      // remaining commands are still stopped.
      if (forward.process->Stop()) stopped = false;
    }
    forwards_.clear();
    feature_url_.clear();
    if (!stopped) return ErrForwardingCleanup;
    if (Error err = ctx.Err()) return err;
    mappings_ = mappings;
    funnel_ = funnel;
    if (mappings.empty()) return base::OK();

    Result<std::string> out = runFor(ctx, timings_.status_read, {"status", "--json", "--peers=false"});
    if (!out.ok()) return out.error();
    const Json doc = Json::parse(*out, nullptr, false);
    if (!doc.is_object()) return ErrUnavailable;
    const std::string name = withoutTrailingDot(jsonText(jsonMember(doc, "Self"), "DNSName"));
    bool certificate = false;
    // The node's name comes with a trailing dot and must be stripped before comparing:
    // "nas.tailnet." matches the certificate domain "nas.tailnet". An empty name matches nothing.
    for (const std::string& domain : jsonTexts(doc, "CertDomains")) certificate = certificate || (!name.empty() && domain == name);
    http_ = !certificate;
    if (funnel && !certificate) return ErrFunnelCertificates;
    for (const connector::PortMapping& m : mappings) {
      const std::string port = std::to_string(m.PublicPort);
      serveProcess forward;
      // With a certificate, public port 8443 gives "--https=8443", otherwise "--http=8443". The
      // arguments are kept in the forward because watchServes starts the same command again.
      forward.args = {"--socket=" + socket_, funnel ? "funnel" : "serve", "--yes",
                      http_ ? "--http=" + port : "--https=" + port, serveTarget(m)};
      if (Error err = startServe(forward)) return err;
      // Stored only once started, so entries in forwards_ have a process. If a later mapping
      // fails, the earlier commands stay listed for Stop or the next Configure to end.
      forwards_.push_back(std::move(forward));
    }
    return base::OK();
  }

  Error Logout(const base::Context& ctx) override {
    if (Error err = awaitSocket(ctx)) return err;
    if (Error err = ctx.Err()) return err;
    // Logout may use whatever time the caller has left, rounded up to a millisecond and at least 1
    // ms; without a deadline it gets status_read, 2 s by default.
    const auto left = ctx.Deadline() ? std::chrono::ceil<std::chrono::milliseconds>(*ctx.Deadline() - base::SteadyClock::now())
                                     : timings_.status_read;
    Result<std::string> out = runFor(ctx, std::max(left, std::chrono::milliseconds(1)), {"logout"});
    return out.ok() ? base::OK() : base::NewError("the control server refused the logout");
  }

  Error Stop() override {
    std::vector<std::shared_ptr<connector::Process>> forwards;
    for (const serveProcess& forward : forwards_) forwards.push_back(forward.process);
    // The three tasks touch separate state: the daemon, the login with its key file, and a local
    // copy of the forwards' processes. Keep them apart if they are changed, since they are meant
    // to run side by side without a lock.
    const Error err = concurrently({
        [this] { return daemon_ ? daemon_->Stop() : base::OK(); },
        [this] { return finishLogin(); },
        [&forwards] {
          bool stopped = true;
          for (const auto& forward : forwards) {
            if (forward->Stop()) stopped = false;
          }
          return stopped ? base::OK() : ErrForwardingCleanup;
        },
    });
    forwards_.clear();
    feature_url_.clear();
    return err ? ErrCleanup : base::OK();
  }

 private:
  // A serve or funnel command in the foreground, with what it printed so far of its current line.
  struct serveProcess {
    std::vector<std::string> args;
    std::shared_ptr<connector::Process> process;
    base::UniqueFd output;
    std::string line;
    bool overlong = false;  // the current line passed the limit and is dropped
    base::Time started;
  };

  Error startServe(serveProcess& forward) {
    Result<ReadableProcess> started = commands_->StartReading(cli_, forward.args);
    if (!started.ok()) return reason("socket not ready before the deadline");
    forward.process = std::move(started->Process);
    forward.output = std::move(started->Output);
    forward.line.clear();
    forward.overlong = false;
    forward.started = now_.Now();
    return base::OK();
  }

  // Reads what the serve commands printed and looks after the ones that ended. A command that
  // printed where to turn a feature on may end (the client does so unless told to wait): it is
  // started again every serve_retry until the feature is on; the runtime bounds the whole wait.
  // One that ended without such a link failed.
  Error watchServes() {
    for (serveProcess& forward : forwards_) {
      // Alive is asked first, so everything an ended command wrote is in the pipe when read.
      const bool alive = forward.process->Alive();
      readServeOutput(forward, !alive);
      if (alive) continue;
      if (feature_url_.empty()) return ErrServeExited;
      // Measured from the last start, not from the exit: with the default 10 s, a command that
      // started at 0 s and ended at 3 s is started again by the first Inspect from 10 s on.
      if (now_.Now().Sub(forward.started) < timings_.serve_retry) continue;
      if (Error err = startServe(forward)) return err;
    }
    return base::OK();
  }

  // Reads until end of file or an error other than EINTR. For a command still running, this relies
  // on a descriptor that reports EAGAIN instead of blocking. A partial line stays in the forward
  // for the next call.
  void readServeOutput(serveProcess& forward, bool ended) {
    if (!forward.output.Valid()) return;
    std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = ::read(forward.output.Get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (const char c : std::string_view(buf.data(), static_cast<size_t>(n))) {
        if (c != '\n') {
          // A line of exactly 4,096 characters is kept; the next character drops it, and the rest
          // is skipped up to the newline.
          if (forward.line.size() >= kServeLineLimit) {
            forward.overlong = true;
            forward.line.clear();
          }
          if (!forward.overlong) forward.line.push_back(c);
          continue;
        }
        serveLine(forward);
      }
    }
    // The last line of an ended command may lack a newline, and a link in it would otherwise be
    // lost.
    if (ended) serveLine(forward);
  }

  // One line of a serve command's output: a vetted link to turn a feature on is kept.
  void serveLine(serveProcess& forward) {
    if (!forward.overlong) {
      std::istringstream words(forward.line);
      for (std::string word; words >> word;) {
        if (!word.starts_with("https://")) continue;
        // A later accepted link replaces an earlier one; a rejected one leaves it as it was.
        if (std::string url = tailscaleFeatureURL(word, server_, origin_); !url.empty()) feature_url_ = url;
      }
    }
    forward.line.clear();
    forward.overlong = false;
  }

  // Asks for the full listing, peers included, because they are counted; the reader parses it as a
  // stream. The initial ErrUnavailable stands if the callback does not run.
  Result<TailscaleSnapshot> readStatus(const base::Context& ctx) const {
    auto [bounded, cancel] = base::WithTimeout(ctx, timings_.status_read);
    Result<TailscaleSnapshot> snap = ErrUnavailable;
    const Error err = commands_->RunReading(bounded, cli_, {"--socket=" + socket_, "status", "--json"},
                                            kLargeOutputLimit, [&snap](std::istream& in) {
                                              snap = readTailscaleStatus(in);
                                              return snap.ok() ? base::OK() : snap.error();
                                            });
    if (err) return ErrUnavailable;
    return snap;
  }

  Result<std::string> runFor(const base::Context& ctx, std::chrono::milliseconds limit,
                             const std::vector<std::string>& args) const {
    // The socket is named on each command so that the client talks to this session's daemon and
    // not to one the system runs.
    std::vector<std::string> full = {"--socket=" + socket_};
    full.insert(full.end(), args.begin(), args.end());
    auto [bounded, cancel] = base::WithTimeout(ctx, limit);
    Result<std::string> out = commands_->Run(bounded, cli_, full);
    if (!out.ok() || out->size() > kOutputLimit) return ErrUnavailable;
    return out;
  }

  // Polls with a cheap status call, without peers, until one succeeds. The limit is tested after a
  // try, so at least one is made while the daemon lives, and one begun just before 10 s may run on
  // to about 12 s. It uses the steady clock, not the session's own.
  Error awaitSocket(const base::Context& ctx) const {
    const auto end = std::chrono::steady_clock::now() + timings_.socket_wait;
    for (;;) {
      if (!daemon_->Alive()) return errDaemonExited;
      if (runFor(ctx, timings_.status_read, {"status", "--json", "--peers=false"}).ok()) return base::OK();
      if (std::chrono::steady_clock::now() >= end) return ErrDaemonStartTimeout;
      if (Error err = base::SleepFor(ctx, timings_.socket_poll)) return err;
    }
  }

  // Ends `up` before deleting the key file it may still be reading. If the stop fails, login_ and
  // the file are kept so that a later call can retry. Without a login, it only removes the file.
  Error finishLogin() {
    if (login_) {
      if (login_->Stop()) return ErrUnavailable;
      login_.reset();
    }
    return removeIfPresent(auth_key_) ? ErrUnavailable : base::OK();
  }

  // The deadline counts as passed at the very instant it is reached. Expiry stops the whole
  // session, daemon included, and the phase decides the code.
  Error deadlineError() {
    if (phase_.empty() || now_.Now() < deadline_) return base::OK();
    (void)Stop();
    const char* code = phase_ == kPhaseURL       ? "control_unreachable"
                       : phase_ == kPhaseNetwork ? "network_connect_timeout"
                       : phase_ == kPhaseApproval ? "machine_approval_wait_timeout"
                                                  : "login_wait_timeout";
    return base::Coded(code, "App wait deadline exceeded");
  }

  const std::string dir_, cli_, socket_, auth_key_;
  const std::chrono::milliseconds window_;
  const std::string control_url_;
  const TailscaleTimings timings_;
  const base::Clock& now_;
  const bool background_;
  OSCommands own_commands_;
  const TailscaleCommands* commands_ = nullptr;

  std::shared_ptr<connector::Process> daemon_;
  const std::shared_ptr<connector::ClientOutput> output_ = std::make_shared<connector::ClientOutput>();
  std::vector<serveProcess> forwards_;
  // Survives from one Inspect to the next, until everything is served or until Configure or Stop
  // clears it.
  std::string feature_url_;
  std::vector<connector::PortMapping> mappings_;
  bool funnel_ = false;
  std::shared_ptr<connector::Process> login_;
  std::string server_, origin_;
  std::string socks_;
  // Set by Configure; Inspect checks the served scheme against it.
  bool http_ = false;
  base::Time started_, deadline_;
  std::string phase_;
};

}  // namespace

Error TailscaleExec::CheckBinaries(const base::Context& ctx) {
  if (Binaries == nullptr) return connector::ErrBinaryRequired;
  for (const char* name : {"tailscaled", "tailscale"}) {
    Result<Binary> b = Binaries->Resolve(ctx, name);
    // An unsupported client keeps its own error; other failures to resolve, and relative paths,
    // become ErrBinaryRequired.
    if (!b.ok() && base::Is(b.error(), connector::ErrClientUnsupported)) return b.error();
    if (!b.ok() || b->Path.empty() || b->Path[0] != '/') return connector::ErrBinaryRequired;
  }
  return base::OK();
}

Result<std::unique_ptr<TailscaleSession>> TailscaleExec::Open(const base::Context& ctx) {
  if (Binaries == nullptr) return ErrUnavailable;
  Result<Binary> daemon = Binaries->Resolve(ctx, "tailscaled");
  if (!daemon.ok() || daemon->Path.empty() || daemon->Path[0] != '/') return ErrUnavailable;
  Result<Binary> cli = Binaries->Resolve(ctx, "tailscale");
  if (!cli.ok() || cli->Path.empty() || cli->Path[0] != '/') return ErrUnavailable;
  // Removes a key file left by an earlier run before the daemon starts.
  if (base::MakePrivateDir(Dir) || removeIfPresent(base::JoinPath(Dir, "auth-key"))) return ErrUnavailable;
  auto session = std::make_unique<tailscaleExecSession>(*this, cli->Path, Now ? *Now : base::SystemClock());
  if (Error err = session->start(daemon->Path)) return err;
  return std::unique_ptr<TailscaleSession>(std::move(session));
}

}  // namespace provider
