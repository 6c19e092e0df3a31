/*
 * Runs a NetBird daemon as a child process and drives it through the command-line client: login,
 * status, a web check through the daemon's SOCKS proxy, removal and stop. Open prepares the
 * private directory and environment and starts the daemon; Login then either blocks on a setup key
 * or starts two background tasks, one running the client and one watching the time. Those tasks
 * report through challenge_, which Inspect merges with the daemon's own status. A failed or
 * expired login records its code first and stops the daemon afterwards, and Inspect relies on that
 * order.
 */
#include "provider/netbird_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/notification.h"
#include "base/task_group.h"
#include "connector/errors.h"
#include "connector/owned.h"
#include "connector/private_file.h"
#include "provider/errors.h"
#include "provider/socks.h"
#include "provider/support.h"
#include "provider/tailscale_checks.h"

namespace provider {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// These are the defaults for sessions and drivers that do not override them: configuring a login
// does nothing, the optional operations are unavailable and there are no binaries to check.
void NetBirdSession::ConfigureLogin(const std::vector<std::string>&) {}
Error NetBirdSession::Deregister(const base::Context&) { return ErrUnavailable; }
Error NetBirdSession::CheckHTTP(const base::Context&, const std::string&, int) { return ErrUnavailable; }
Error NetBirdDriver::CheckBinaries(const base::Context&) { return base::OK(); }

bool readNetBirdStatus(std::string_view output, NetBirdSnapshot& snap) {
  std::istringstream in{std::string(output)};
  return readNetBirdStatus(in, snap);
}

bool readNetBirdStatus(std::istream& in, NetBirdSnapshot& snap) {
  // Only these members are kept, each with only its "connected" below it; everything else
  // (the peers' details above all) is dropped as it comes.
  static const std::set<std::string> kTop = {"daemonStatus", "management", "signal", "netbirdIp", "fqdn", "peers"};
  // The parser asks about each key as it is read, and false drops the member with its value. From
  // "peers": {"connected": 2, "details": [...]} only "connected" remains, so a long peer list
  // never builds up in memory.
  const Json::parser_callback_t keep = [](int depth, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key) return true;
    const std::string& key = parsed.get_ref<const std::string&>();
    if (depth == 1) return kTop.count(key) > 0;
    return depth == 2 && key == "connected";
  };
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the check below.
  const Json doc = Json::parse(in, keep, false);
  const Json& management = jsonMember(doc, "management");
  const Json& signal = jsonMember(doc, "signal");
  const Json& status = jsonMember(doc, "daemonStatus");
  // Everything required is checked before `snap` is touched, so a false result leaves the caller's
  // snapshot unchanged.
  if (!doc.is_object() || !status.is_string() || status.get<std::string>().empty() ||
      !jsonMember(management, "connected").is_boolean() || !jsonMember(signal, "connected").is_boolean()) {
    return false;
  }
  snap.DaemonStatus = status.get<std::string>();
  snap.ManagementConnected = jsonFlag(management, "connected");
  snap.SignalConnected = jsonFlag(signal, "connected");
  snap.IP = jsonText(doc, "netbirdIp");
  snap.FQDN = jsonText(doc, "fqdn");
  // The peer count is optional: if it is missing or not an integer, PeersOnline keeps its earlier
  // value.
  if (const Json& connected = jsonMember(jsonMember(doc, "peers"), "connected"); connected.is_number_integer()) {
    snap.PeersOnline = connected.get<int>();
  }
  return true;
}

namespace {

constexpr std::chrono::milliseconds kDaemonPoll{50};
// Bounds how long a stream waits for output before it looks again at the child and at
// cancellation.
constexpr std::chrono::milliseconds kStreamTick{10};
constexpr std::chrono::seconds kSOCKSConnect{5};
// Covers the whole proxy exchange, connecting included, not just the wait after it.
constexpr std::chrono::seconds kSOCKSDeadline{10};
constexpr std::chrono::seconds kLoginStopWait{30};
constexpr size_t kAnswerLimit = 65536;

std::vector<std::string> withPrefix(const std::string& socket, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--daemon-addr", socket, "--log-file", "console", "--log-level", "error"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

Error removeIfPresent(const std::string& path) {
  // A file that is already gone counts as removed, so callers can clean up without checking first.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::OK();
  return base::SysError("remove " + path, errno);
}

// When the login's timer fires, unless the login ended or was cancelled first.
struct loginTimer {
  base::Mutex mu;
  base::CondVar cv;
  // Starts at the clock's epoch, so wait() would fire at once if reset() had not been called
  // before it.
  Clock::time_point at GUARDED_BY(mu);
  bool over GUARDED_BY(mu) = false;

  // Moves the deadline in either direction; the wake-up makes wait() read the new value. It does
  // not revive a timer that has ended.
  void reset(std::chrono::milliseconds d) {
    base::MutexLock lock(mu);
    at = Clock::now() + d;
    cv.NotifyAll();
  }
  void end() {
    base::MutexLock lock(mu);
    over = true;
    cv.NotifyAll();
  }
  // True when the timer fired; false when the login ended or was cancelled.
  bool wait() {
    base::MutexLock lock(mu);
    while (!over && Clock::now() < at) (void)cv.WaitUntil(mu, at);
    // An ended timer wins even if its time has also passed, so a login that finished just in time
    // is not reported as expired.
    return !over;
  }
};

// One running daemon and at most one interactive login. The daemon's socket, the setup-key file
// and the client's arguments all derive from the session directory. State shared with the
// background tasks is held in challenge_ under mu_, in timer_ under its own mutex, and in done_,
// which tells that the login task has finished.
class netbirdExecSession final : public NetBirdSession {
 public:
  // Members are initialised in declaration order: dir_ must precede the paths built from it, and
  // own_ must precede commands_, which may point into it. Zero or negative probe, login and URL
  // limits become 2 seconds, 10 minutes and 1 minute; the other limits are taken as given. A clock
  // passed in exec is held by reference and must outlive the session.
  netbirdExecSession(const NetBirdExec& exec, std::string cli, std::string dir, const TailscaleCommands* commands,
                     std::unique_ptr<netbirdCommands> own, int proxy_port)
      : dir_(std::move(dir)),
        cli_(std::move(cli)),
        socket_("unix://" + base::JoinPath(dir_, "netbird.sock")),
        setup_key_(base::JoinPath(dir_, "setup-key")),
        probe_(exec.ProbeTimeout.count() > 0 ? exec.ProbeTimeout : std::chrono::milliseconds(2000)),
        window_(exec.LoginWindow.count() > 0 ? exec.LoginWindow : std::chrono::milliseconds(600000)),
        url_window_(exec.URLWindow.count() > 0 ? exec.URLWindow : std::chrono::milliseconds(60000)),
        daemon_wait_(exec.DaemonWait),
        setup_key_limit_(exec.SetupKeyLimit),
        check_limit_(exec.CheckLimit),
        cloud_(exec.Cloud),
        now_(exec.Now ? *exec.Now : base::SystemClock()),
        own_(std::move(own)),
        commands_(commands != nullptr ? commands : own_.get()),
        proxy_port_(proxy_port) {}

  ~netbirdExecSession() override {
    // The tasks use `this`, so they are cancelled and waited for before any member is destroyed.
    cancelLogin();
    tasks_.Wait();
  }

  // Has to succeed before any other operation, since the rest of the session dereferences daemon_.
  // The output callback holds its own reference to output_, so it does not depend on the session's
  // lifetime.
  Error start(const std::string& config) {
    Result<std::shared_ptr<connector::Process>> daemon = commands_->StartLogged(
        cli_,
        {"service", "run", "--config", config, "--daemon-addr", socket_, "--log-file", "console", "--log-level",
         "error", "--disable-profiles", "--disable-networks"},
        [out = output_](std::string_view bytes) { out->Write(bytes); });
    if (!daemon.ok()) return ErrUnavailable;
    daemon_ = std::move(*daemon);
    return base::OK();
  }

  bool HasConfigureLogin() const override { return true; }
  // The origins are copied into the parser when an interactive login starts, so a later change
  // does not affect that login.
  void ConfigureLogin(const std::vector<std::string>& origins) override { origins_ = origins; }
  bool HasCheckHTTP() const override { return true; }
  bool Background() const override { return own_ != nullptr; }
  std::shared_ptr<connector::ClientOutput> Output() const override { return output_; }

  // With a key this returns when the client has finished. Without one it returns as soon as the
  // tasks are started, and progress has to be followed through Inspect.
  Error Login(const base::Context& ctx, const std::string& management_url, const std::string& setup_key) override {
    if (Error err = awaitDaemon(ctx)) return err;
    // Both login paths look for a client that does not know one of these flags and report it as
    // "client_unsupported".
    std::vector<std::string> up = {"up",
                                   "--management-url",
                                   management_url,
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
    if (!setup_key.empty()) return loginWithKey(ctx, up, setup_key);
    return startInteractive(up);
  }

  Result<NetBirdSnapshot> Inspect(const base::Context& ctx) override {
    NetBirdSnapshot snap = challenge();
    // A recorded code comes before the check on the daemon, because a failed login stops the
    // daemon itself and would otherwise show up as a mere daemon exit.
    if (!snap.Code.empty()) return snap;
    if (!daemon_->Alive()) return errDaemonExited;
    NetBirdSnapshot read;
    bool valid = false;
    const Error err = commands_->RunReading(ctx, cli_, withPrefix(socket_, {"status", "--json"}), kLargeOutputLimit,
                                            [&read, &valid](std::istream& in) {
                                              // The reader reports success even for unusable JSON,
                                              // so `err` means that the command failed and `valid`
                                              // tells whether its output could be read.
                                              valid = readNetBirdStatus(in, read);
                                              return base::OK();
                                            });
    if (err) return err;
    // Whether the login ended is taken before the challenge: a login task records its code
    // before it ends, so an ended login without a code really ended without one.
    const bool ended = login_started_ && done_->HasBeenNotified();
    // Read again because the login may have failed or printed its URL while the status command was
    // running.
    snap = challenge();
    if (!snap.Code.empty()) return snap;
    if (!valid) {
      NetBirdSnapshot invalid;
      invalid.Code = "provider_status_invalid";
      return invalid;
    }
    // The daemon's side from the listing, the login's from the challenge.
    read.LoginURL = snap.LoginURL;
    // The status listing knows nothing of these fields, so they are carried over before `read`
    // replaces the snapshot.
    read.UserCode = snap.UserCode;
    read.Deadline = snap.Deadline;
    snap = std::move(read);
    snap.LoginRunning = login_started_ && !ended;
    // The client finished without an error code and without a URL, yet the daemon still wants a
    // login, so its output cannot have been what was expected.
    if (snap.DaemonStatus == "NeedsLogin" && snap.LoginURL.empty() && ended) snap.Code = "login_output_invalid";
    return snap;
  }

  Error CheckHTTP(const base::Context& ctx, const std::string& host, int port) override {
    // proxy_port_ is 0 when the commands were supplied from outside, as no proxy port is reserved
    // then, and the check is refused at once.
    if (proxy_port_ < 1 || port < 1 || port > 65535) return netbirdError("proxy_bind_failed");
    auto [bounded, cancel] = base::WithTimeout(ctx, check_limit_);
    // An IPv6 address needs brackets to keep its colons apart from the port: "fd00::1" with 5000
    // becomes "[fd00::1]:5000".
    const std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    const int proxy = proxy_port_;
    const ProxiedAnswer answer = proxiedGet(
        bounded, "http://" + target + "/webapi/query.cgi?api=SYNO.API.Info&version=1&method=query&query=SYNO.API.Auth",
        [proxy, &host, port](const base::Context& c) { return netbirdSOCKS(c, proxy, host, port); }, check_limit_,
        kAnswerLimit);
    // Dial errors with a code go to the caller as they are; one without a code is left to the
    // general check below.
    if (answer.dial_err && !base::ErrorCode(answer.dial_err).empty()) return answer.dial_err;
    // Status 200 is not enough: the answer must also be complete, within the size limit and
    // recognised by its body, so some other web server on that address does not pass.
    if (!answer.transferred || answer.too_large || answer.status != 200 || !isDSMAnswer(answer.body)) {
      return netbirdError("local_check_failed");
    }
    return base::OK();
  }

  Error Deregister(const base::Context& ctx) override {
    // The logout goes through the daemon, so the daemon has to answer first.
    if (Error err = awaitDaemon(ctx)) return err;
    Result<std::string> out = commands_->Run(ctx, cli_, withPrefix(socket_, {"logout"}));
    if (out.ok()) return base::OK();
    // A cancelled or expired context is reported as such, so that it is not mistaken for the
    // server's refusal.
    return ctx.Done() ? ctx.Err() : base::NewError("the management server refused the removal");
  }

  // The order matters: the login is cancelled and given up to 30 seconds to end, then its client
  // process is stopped, and the daemon that client talks to goes last. If the client cannot be
  // stopped, the error returns before the daemon is touched.
  Error Stop() override {
    if (login_started_) {
      cancelLogin();
      (void)done_->WaitFor(kLoginStopWait);
    }
    if (commands_->HasStopLogin()) {
      const TailscaleCommands* commands = commands_;
      if (retryStop("netbird login", [commands] { return commands->StopLogin(); })) return ErrNetBirdStopFailed;
    }
    return daemon_->Stop();
  }

 private:
  NetBirdSnapshot challenge() const {
    base::MutexLock lock(mu_);
    return challenge_;
  }

  // Within the daemon wait, until `status --json` answers or the daemon is gone.
  Error awaitDaemon(const base::Context& ctx) const {
    auto [bounded, cancel] = base::WithTimeout(ctx, daemon_wait_);
    for (;;) {
      // A daemon that has exited cannot answer any more, so the remaining wait is skipped; the
      // code is the same as for a timeout.
      if (!daemon_->Alive()) return netbirdError("daemon_start_timeout");
      // Each probe has its own limit inside the overall one, so a single hanging status call
      // cannot use up the whole wait.
      auto [probe, cancel_probe] = base::WithTimeout(bounded, probe_);
      // The content is ignored: a status command that succeeds is proof enough that the daemon is
      // listening.
      const Error answered = commands_->RunReading(probe, cli_, withPrefix(socket_, {"status", "--json"}),
                                                   kLargeOutputLimit, [](std::istream&) { return base::OK(); });
      if (!answered) return base::OK();
      if (bounded.Wait(kDaemonPoll)) return netbirdError("daemon_start_timeout");
    }
  }

  // The key reaches the client through a file, so the arguments carry only its path. That file
  // must be gone again whichever way this returns, and failing to remove it outweighs the result
  // of the login.
  Error loginWithKey(const base::Context& ctx, std::vector<std::string> up, const std::string& key) {
    const Error rejected = netbirdError("setup_key_rejected");
    if (connector::WritePrivate(setup_key_, key)) {
      return removeIfPresent(setup_key_) ? ErrUnavailable : rejected;
    }
    up.push_back("--setup-key-file");
    up.push_back(setup_key_);
    auto [bounded, cancel] = base::WithTimeout(ctx, setup_key_limit_);
    // The output is kept: an older client refusing a flag says so there.
    std::string output;
    bool ok = false;
    if (commands_->HasStream()) {
      const Error err = commands_->Stream(
          bounded, cli_,
          [&output](std::string_view bytes) {
            // The size test keeps the unsigned subtraction from wrapping. Output past the limit is
            // dropped while the client runs on.
            if (output.size() < kOutputLimit) output.append(bytes.substr(0, kOutputLimit - output.size()));
          },
          withPrefix(socket_, up));
      // Stream returns the result of stopping the child when its context ends, and that can be
      // success, so the context must be checked too.
      ok = !err && !bounded.Done();
    } else {
      Result<std::string> out = commands_->Run(bounded, cli_, withPrefix(socket_, up));
      ok = out.ok();
    }
    // Done before the outcome is examined, so success and failure both pass through it.
    if (removeIfPresent(setup_key_)) return ErrUnavailable;
    if (ok) return base::OK();
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      // Only the unsupported flag is told apart here; other diagnoses end as "setup_key_rejected".
      if (netbirdDiagnostic(line) == "client_unsupported") return netbirdError("client_unsupported");
    }
    return rejected;
  }

  Error startInteractive(const std::vector<std::string>& up) {
    // A session has one interactive login: the flag is never cleared, and a repeated call succeeds
    // without starting another client.
    if (login_started_) return base::OK();
    // Based on the background context because the login has to outlive the Login call that began
    // it.
    auto [login_ctx, cancel] = base::WithCancel(base::Context::Background());
    login_cancel_ = std::move(cancel);
    login_started_ = true;
    auto parser = std::make_shared<netbirdLoginParser>(
        origins_,
        [this](const NetBirdChallenge& c) {
          {
            base::MutexLock lock(mu_);
            challenge_.LoginURL = c.url;
            challenge_.UserCode = c.code;
            // The URL has arrived, so the short window for printing it gives way to the longer one
            // for the person to log in, by default from 1 minute to 10.
            challenge_.Deadline = now_.Now().Add(window_);
          }
          timer_.reset(window_);
        },
        [this] { cancelLogin(); }, cloud_);
    {
      // The deadline and the timer are set before the tasks start. Otherwise the watchdog could
      // see an unset timer and fire at once, or this shorter deadline could overwrite the one from
      // the challenge callback.
      base::MutexLock lock(mu_);
      challenge_.Deadline = now_.Now().Add(url_window_);
    }
    timer_.reset(url_window_);
    tasks_.Go([this, login_ctx = login_ctx] { watchdog(login_ctx); });
    tasks_.Go([this, login_ctx = login_ctx, parser, up] { loginTask(login_ctx, *parser, up); });
    return base::OK();
  }

  // Cancelling the context makes the running client stop, and ending the timer lets the watchdog
  // leave without recording a timeout.
  void cancelLogin() {
    login_cancel_.Cancel();
    timer_.end();
  }

  // Whether the daemon is seen ended within `grace`.
  bool daemonEnds(std::chrono::milliseconds grace) const {
    // The state is polled every 20 ms, so a grace of 500 ms allows about 25 looks; a daemon
    // already gone returns true without a sleep.
    const auto end = std::chrono::steady_clock::now() + grace;
    while (daemon_->Alive()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void watchdog(const base::Context& login_ctx) {
    if (!timer_.wait() || login_ctx.Done()) return;
    {
      base::MutexLock lock(mu_);
      // Whether a URL was shown decides the code. It is recorded before the cancellation below, so
      // the login task finds it set and does not replace it with its own error.
      challenge_.Code = challenge_.LoginURL.empty() ? "login_url_timeout" : "login_wait_timeout";
      challenge_.LoginURL.clear();
      challenge_.UserCode.clear();
    }
    cancelLogin();
    (void)done_->WaitFor(kLoginStopWait);
    (void)daemon_->Stop();
  }

  void loginTask(const base::Context& login_ctx, netbirdLoginParser& parser, const std::vector<std::string>& up) {
    Error err;
    const std::vector<std::string> args = withPrefix(socket_, up);
    if (commands_->HasStream()) {
      // The client keeps running while the person logs in, so its output must be parsed as it
      // arrives for the URL to be shown in time.
      err = commands_->Stream(login_ctx, cli_, [&parser](std::string_view bytes) { (void)parser.Write(bytes); }, args);
    } else {
      Result<std::string> out = commands_->Run(login_ctx, cli_, args);
      if (out.ok()) {
        (void)parser.Write(*out);
      } else {
        err = out.error();
      }
    }
    // A parser error ranks first, as it is what cancelled the client. The diagnosis counts only
    // when the command failed, and it is more precise than the command's general error.
    if (Error parsed = parser.err()) {
      err = parsed;
    } else if (err && !parser.diagnostic().empty()) {
      err = netbirdError(parser.diagnostic());
    }
    // A login cut off because the daemon itself ended is the daemon's exit, which the runtime
    // heals by starting it again, not a failed login: the daemon is given a moment to be seen
    // gone (its reaper may lag behind the login's broken connection).
    const bool daemon_ended = err && daemonEnds(std::chrono::milliseconds(500));
    if (err && !daemon_ended) {
      {
        base::MutexLock lock(mu_);
        if (challenge_.Code.empty()) {
          const std::string code = base::ErrorCode(err);
          // An error without a code still has to end the login visibly, because Inspect recognises
          // a failure by a non-empty Code.
          challenge_.Code = code.empty() ? "control_unreachable" : code;
        }
        challenge_.LoginURL.clear();
        challenge_.UserCode.clear();
      }
      (void)daemon_->Stop();
    }
    // The notification comes last: Inspect takes it as a sign that any code is already recorded,
    // and Stop and the watchdog wait for it before they stop the daemon.
    timer_.end();
    done_->Notify();
  }

  const std::string dir_, cli_, socket_, setup_key_;
  const std::chrono::milliseconds probe_, window_, url_window_, daemon_wait_, setup_key_limit_, check_limit_;
  const NetBirdCloud cloud_;
  const base::Clock& now_;
  const std::unique_ptr<netbirdCommands> own_;
  const TailscaleCommands* const commands_;
  const int proxy_port_;

  std::shared_ptr<connector::Process> daemon_;
  const std::shared_ptr<connector::ClientOutput> output_ = std::make_shared<connector::ClientOutput>();
  std::vector<std::string> origins_;
  bool login_started_ = false;
  base::CancelHandle login_cancel_;
  const std::shared_ptr<base::Notification> done_ = std::make_shared<base::Notification>();
  loginTimer timer_;
  mutable base::Mutex mu_;
  NetBirdSnapshot challenge_ GUARDED_BY(mu_);
  base::TaskGroup tasks_;
};

}  // namespace

// An unsupported client keeps its own error. Other failures, and a path that is not absolute, are
// reported as a missing binary.
Error NetBirdExec::CheckBinaries(const base::Context& ctx) {
  if (Binaries == nullptr) return connector::ErrBinaryRequired;
  Result<Binary> b = Binaries->Resolve(ctx, "netbird");
  if (!b.ok() && base::Is(b.error(), connector::ErrClientUnsupported)) return b.error();
  if (!b.ok() || b->Path.empty() || b->Path[0] != '/') return connector::ErrBinaryRequired;
  return base::OK();
}

Result<std::shared_ptr<NetBirdSession>> NetBirdExec::Open(const base::Context& ctx) {
  if (Error err = CheckBinaries(ctx)) return err;
  Result<Binary> cli = Binaries->Resolve(ctx, "netbird");
  if (!cli.ok()) return ErrUnavailable;
  const std::string client = base::JoinPath(Dir, "client");
  // A setup key left behind by an earlier run is removed before the daemon starts; if that fails,
  // the session is not opened.
  if (base::MakePrivateDir(client) || removeIfPresent(base::JoinPath(client, "setup-key"))) return ErrUnavailable;
  std::unique_ptr<netbirdCommands> own;
  int proxy_port = 0;
  // Without commands from the caller the session runs the real client and owns the object that
  // does so. The reserved port goes both to the daemon, through its environment, and to the
  // session, whose web check dials it on the same loopback address.
  if (Commands == nullptr) {
    Result<int> port = reserveLoopbackPort();
    if (!port.ok()) return netbirdError("proxy_bind_failed");
    proxy_port = *port;
    own = std::make_unique<netbirdCommands>();
    own->Dir = client;
    own->Env = {"USER=Corvane",
                "NB_STATE_DIR=" + client,
                "NB_USE_NETSTACK_MODE=true",
                "NB_NETSTACK_SKIP_PROXY=false",
                "NB_ENABLE_NETSTACK_LOCAL_FORWARDING=true",
                "NB_SOCKS5_LISTENER_ADDRESS=127.0.0.1",
                "NB_SOCKS5_LISTENER_PORT=" + std::to_string(proxy_port)};
  }
  const TailscaleCommands* commands = Commands;
  auto session = std::make_shared<netbirdExecSession>(*this, cli->Path, client, commands, std::move(own), proxy_port);
  if (Error err = session->start(base::JoinPath(client, "default.json"))) return err;
  return std::shared_ptr<NetBirdSession>(std::move(session));
}

// Runs the client and passes on its output as it comes. When the context ends, the return value is
// the result of stopping the child, so callers must check the context themselves.
Error netbirdCommands::Stream(const base::Context& ctx, const std::string& name, const OutputWriter& output,
                              const std::vector<std::string>& args) const {
  auto pipe = base::Pipe();
  if (!pipe.ok()) return netbirdError("control_unreachable");
  base::UniqueFd& read_end = pipe->first;
  base::UniqueFd& write_end = pipe->second;
  // drain() reads until nothing is left, and on a blocking descriptor it would hang as soon as the
  // child fell silent.
  if (::fcntl(read_end.Get(), F_SETFL, O_NONBLOCK) != 0) return netbirdError("control_unreachable");
  connector::Command cmd = prepare(name, args);
  cmd.Stdout = write_end.Get();
  cmd.Stderr = write_end.Get();
  auto child = connector::StartOwned(cmd);
  // The child has its own copy by now; keeping this one open would prevent the pipe from ever
  // reaching its end.
  write_end.Reset();
  if (!child.ok()) return netbirdError("control_unreachable");
  std::shared_ptr<connector::OwnedProcess> process = *child;
  {
    base::MutexLock lock(mu_);
    // Recorded so that StopLogin can reach the process from another thread.
    login_ = process;
  }
  std::array<char, 4096> buf{};
  const auto drain = [&] {
    for (ssize_t n; (n = ::read(read_end.Get(), buf.data(), buf.size())) > 0;) {
      output(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  };
  while (process->Alive()) {
    if (ctx.Done()) return process->Stop();
    pollfd p{read_end.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kStreamTick.count())) > 0) drain();
  }
  // Lines written just before the exit may still be in the pipe, and the reason for a failure is
  // often among them.
  drain();
  // A non-zero exit gets this general code; the login paths refine it from the output.
  return process->ExitStatus() == 0 ? base::OK() : netbirdError("login_denied");
}

Error netbirdCommands::StopLogin() const {
  std::shared_ptr<connector::Process> login;
  {
    base::MutexLock lock(mu_);
    // The pointer is copied under the lock and the process stopped outside it, so a slow stop does
    // not hold up Stream.
    login = login_;
  }
  return login ? login->Stop() : base::OK();
}

Result<base::UniqueFd> netbirdSOCKS(const base::Context& ctx, int proxy_port, const std::string& host, int port) {
  if (host.size() > 253) return netbirdError("local_check_failed");
  // One deadline covers both the dial and the later traffic, so time spent connecting is taken
  // from what the request may use.
  const auto deadline = Clock::now() + kSOCKSDeadline;
  SOCKSResult r = socksDial(ctx, "127.0.0.1:" + std::to_string(proxy_port), host, port, kSOCKSConnect, deadline);
  switch (r.failure) {
    case SOCKSFailure::kNone:
      break;
    case SOCKSFailure::kConnect:
      return netbirdError("proxy_bind_failed");
    case SOCKSFailure::kAuthentication:
    case SOCKSFailure::kRefused:
    case SOCKSFailure::kReply:
      return netbirdError("local_check_failed");
    case SOCKSFailure::kIO:
      return r.err;
  }
  // The deadline stays on the connection.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // The nearer of the proxy deadline and the context's own deadline applies.
  if (const auto ctx_deadline = ctx.Deadline(); ctx_deadline) {
    left = std::min(left, std::chrono::duration_cast<std::chrono::microseconds>(*ctx_deadline - Clock::now()));
  }
  // A zero timeval would mean no timeout at all, so at least 1000 microseconds are set even if the
  // deadline has passed. With 2500000 left, this gives 2 seconds and 500000 microseconds.
  const timeval tv{static_cast<time_t>(std::max<int64_t>(left.count(), 1000) / 1000000),
                   static_cast<suseconds_t>(std::max<int64_t>(left.count(), 1000) % 1000000)};
  ::setsockopt(r.conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(r.conn.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return std::move(r.conn);
}

}  // namespace provider
