/*
 * Runs the NetBird client's daemon for this device and turns what it reports into a connector
 * status. Start, Restore and the watcher's restart all go through open(), which starts a session
 * and logs it in; status() then reads the session and publishes the result. Reading is not
 * passive: read() may fail the attempt and end the run, or pass a daemon's exit to daemonExited(),
 * which schedules the next restart. The saved choice, the session and the last failure share mu_,
 * and read() weighs them in a fixed order. Stopping ends the watcher before the session, and
 * attempt_ changes with the session so that a probe still under way can tell its result is out of
 * date.
 */
#include "provider/netbird.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "base/file.h"
#include "base/json.h"
#include "connector/errors.h"
#include "connector/log.h"
#include "connector/private_file.h"
#include "provider/checks.h"
#include "provider/errors.h"

namespace provider {

using base::Error;
using base::Result;

namespace {

const Error ErrPrivateSettings = base::NewError("private NetBird settings unavailable");
const Error ErrIdentityCleanup = base::NewError("NetBird identity cleanup required");

constexpr auto kConnectLimit = std::chrono::seconds(60);
// The reason shown while a restart waits when the daemon's output matched none of the known
// patterns, or when a restart itself failed.
constexpr const char* kDaemonStopped = "netbird_stopped";

// What the daemon prints when it stops, newest line first; waiting cures none of the first.
const std::vector<connector::OutputReason>& daemonReasons() {
  // Each pattern maps to the code that daemonExited() acts on: "client_unsupported" ends the
  // attempt, while the other two codes become the reason shown during the wait for a restart.
  static const std::vector<connector::OutputReason> reasons = {
      {"unknown flag|flag provided but not defined", "client_unsupported"},
      {"address already in use", "proxy_bind_failed"},
      {"no such host|lookup .* connection refused|server misbehaving", "dns_unavailable"},
  };
  return reasons;
}

// The IPv4 address of "a.b.c.d/len" when it is one a peer can use; with `cgnat`, also inside
// 100.64.0.0/10.
std::string usableAddress(const std::string& cidr, bool cgnat) {
  const size_t slash = cidr.find('/');
  if (slash == std::string::npos) return "";
  const std::string address = cidr.substr(0, slash);
  const std::string length = cidr.substr(slash + 1);
  // The checks for at most two characters and for digits come before std::stoi, which would throw
  // on text such as "x" or on a number too large for an int. "/32" passes, "/33" and a bare "/" do
  // not.
  if (length.empty() || length.size() > 2 || length.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(length) > 32) {
    return "";
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) != 1) return "";
  const uint32_t a = ntohl(v4.s_addr);
  if (a == 0 || (a >> 24) == 127 || (a >> 28) == 0xe) return "";
  if (cgnat && (a & 0xffc00000u) != 0x64400000u) return "";
  return address;
}

// The NetBird network of a management server, as the page names it.
std::string networkName(const std::string& management_url) {
  return "the NetBird network managed at " + management_url;
}

// Recognises a literal IPv4 or IPv6 address, so that read() does not offer one as the peer's name.
bool isAddress(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace

namespace {

// The status handed to the watcher at construction, before any reading has been published.
connector::Status before() {
  connector::Status s;
  s.Provider = kNetBird;
  s.KnownLimitation = "netbird_management_policy";
  s.State = connector::kStateDisconnected;
  return s;
}

}  // namespace

// reads_ and watch_ are built from now_, and members are initialised in declaration order, so now_
// has to stay declared ahead of both.
NetBird::NetBird(std::string dir, NetBirdDriver* driver, const base::Clock* clock)
    : dir_(std::move(dir)),
      driver_(driver),
      now_(clock ? *clock : base::SystemClock()),
      reads_(&now_),
      watch_("netbird", now_, before()) {}

NetBird::~NetBird() {
  {
    base::MutexLock lock(mu_);
    (void)stop();
  }
  // Joined after the lock is released: a step blocked on mu_ in watchStep() could not finish while
  // this thread held the lock and waited for it.
  watch_.Join();
}

bool NetBird::defaultManagement(const std::string& url) const {
  return url == Cloud.ManagementURL || url == Cloud.ManagementURL.substr(0, Cloud.ManagementURL.rfind(':'));
}

// Any requested mapping is refused, because ports cannot be chosen here; an empty list asks for
// nothing and passes.
Error NetBird::AcceptMappings(const std::vector<PortMapping>& mappings) {
  return mappings.empty() ? base::OK() : ErrPortsByPolicy;
}

std::vector<BinaryRequirement> NetBird::Binaries() const { return {{"netbird", {"version"}}}; }

std::vector<Field> NetBird::Schema() const {
  return {{"managementUrl", "url", false, false},
          {"loginOrigins", "origins", false, false},
          {"confirmManagementPolicy", "bool", false, false},
          {"token", "text", false, true}};
}

std::string NetBird::path() const { return clientSettingsPath(dir_); }

// saved_ changes after the write has succeeded, so a failed write leaves memory as it was. It
// takes the value the writer returns rather than the argument, and loaded_ keeps adoptFile() from
// reading the file again.
Error NetBird::save(const netbirdSaved& saved) {
  base::Result<clientSaved> written = writeClientSaved(dir_, saved, ErrPrivateSettings);
  if (!written.ok()) return written.error();
  saved_ = *written;
  loaded_ = true;
  return base::OK();
}

// A missing driver is reported as a missing binary; a driver that has no check of its own passes.
Error NetBird::Preflight(const base::Context& ctx) {
  if (driver_ == nullptr) return connector::ErrBinaryRequired;
  return driver_->HasCheckBinaries() ? driver_->CheckBinaries(ctx) : base::OK();
}

// Validation and the preflight come before stop(), so a request that cannot work leaves the
// current session running.
connector::StatusResult NetBird::Start(const base::Context& ctx, const Settings& settings) {
  base::MutexLock lock(mu_);
  if (Error err = Validate(settings)) return {status(), err};
  if (Error err = Preflight(ctx)) return {status(), err};
  if (Error err = stop()) return {status(), err};
  started_ = now_.Now();
  connected_at_ = base::Time();
  was_ready_ = false;
  netbirdSaved next{true, settings};
  // The URL is stored in the form netbirdManagementURL returns, which lets the comparison below
  // and the one in ReuseAttempt() compare like with like. The result is dereferenced unchecked
  // because Validate has already accepted these settings.
  next.Settings.ManagementURL = *netbirdManagementURL(settings.ManagementURL, Cloud);
  // The kept identity is the same peer on its own management server only: another server
  // enrols a new peer, and the old one stays listed where it was.
  adoptFile();
  switched_.reset();
  if (!saved_.Settings.ManagementURL.empty() && saved_.Settings.ManagementURL != next.Settings.ManagementURL &&
      ::access(base::JoinPath(dir_, "client").c_str(), F_OK) == 0) {
    // Removed before the new URL is saved: if this fails, saved_ still names the old server, so
    // the next Start sees the same difference and tries again.
    if (Error err = removePaths({base::JoinPath(dir_, "client")})) {
      connector::Logf("netbird: identity not reset: {}", err);
      return {status(), ErrIdentityCleanup};
    }
    connector::Forgot note;
    note.Removed.push_back("this NAS's peer identity for " + networkName(saved_.Settings.ManagementURL));
    note.ListedElsewhere.push_back(networkName(saved_.Settings.ManagementURL) +
                                   " (a new peer was enrolled on the new server)");
    switched_ = std::move(note);
  }
  if (Error err = save(next)) return {status(), err};
  watch_.NewRun(Restarts);
  // open() runs as its own statement because a braced list is evaluated left to right: inside the
  // return, status() would be read before the daemon was started.
  const Error err = open(ctx, settings.Token);
  return {status(), err};
}

// Clears what the previous attempt left behind, starts the daemon and logs in. Start passes the
// setup key from its settings; restart() and Restore() pass an empty one.
Error NetBird::open(const base::Context& ctx, const std::string& setup_key) {
  if (driver_ == nullptr) return ErrUnavailable;
  failure_ = base::OK();
  watch_.Clear();
  // Counts up here and in closeSession(), so a Probe that began on an earlier session finds a
  // different number and drops its result.
  ++attempt_;
  started_ = now_.Now();
  connected_at_ = base::Time();
  was_ready_ = false;
  verified_fqdn_.clear();
  Result<std::shared_ptr<NetBirdSession>> opened = driver_->Open(ctx);
  if (!opened.ok()) {
    // These two errors go back as they are, so restart() can recognise their codes and fail the
    // attempt instead of waiting for another try.
    if (base::Is(opened.error(), connector::ErrBinaryRequired) ||
        base::Is(opened.error(), connector::ErrClientUnsupported)) {
      return opened.error();
    }
    connector::Logf("netbird: daemon not started: {}", opened.error());
    failed_ = true;
    failure_ = ErrNetBirdStartFailed;
    return failure_;
  }
  session_ = std::move(*opened);
  failed_ = false;
  reads_.reset();
  if (session_->HasConfigureLogin()) session_->ConfigureLogin(saved_.Settings.LoginOrigins);
  if (Error err = session_->Login(ctx, saved_.Settings.ManagementURL, setup_key)) {
    connector::Logf("netbird: start failed: {}", err);
    failed_ = true;
    // An error without a code is replaced by ErrNetBirdStartFailed, since read() later shows the
    // code of failure_.
    failure_ = base::ErrorCode(err).empty() ? ErrNetBirdStartFailed : err;
    (void)closeSession();
    return failure_;
  }
  watch_.Started();
  // A session that is not in the background gets no watcher; its status is then read when Status
  // is called.
  if (session_->Background()) {
    watch_.Watch([this](const base::Context& watching) { return watchStep(watching); }, WatchInterval, SteadyInterval);
  }
  return base::OK();
}

connector::Status NetBird::watchStep(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  // Checked once the lock is held, because the run may have ended while this step waited for it.
  // Going on could start a daemon that was just stopped.
  if (ctx.Done()) return connector::Status();
  if (watch_.Due()) restart(ctx);
  return status();
}

void NetBird::daemonExited(connector::Status& s) {
  // The output has to be taken before closeSession(), which drops the session that holds it.
  const std::string code = exitReason(session_->Output(), daemonReasons(), "netbird");
  (void)closeSession();
  if (code == "client_unsupported") {
    failAttempt(s, code, "failed");
    return;
  }
  watch_.Schedule(code.empty() ? kDaemonStopped : code);
}

// Runs inside a watcher step. A failure that waiting cannot cure fails the attempt; any other one
// schedules the next try.
void NetBird::restart(const base::Context& ctx) {
  watch_.Clear();
  const Error err = open(ctx, "");
  if (!err) return;
  const std::string code = base::ErrorCode(err);
  if (code == "client_unsupported" || code == base::ErrorCode(connector::ErrBinaryRequired)) {
    // This status is thrown away: failAttempt() is called for its effect on failed_, failure_ and
    // the run, and watchStep() reads the status to show right afterwards.
    connector::Status s;
    failAttempt(s, code, "failed");
    return;
  }
  // open() has set failed_, but read() shows a waiting restart only while it is false.
  failed_ = false;
  watch_.Schedule(kDaemonStopped);
}

// A missing file means there is nothing to restore and is no error. An unreadable one leaves
// loaded_ false, so adoptFile() can try it again later. An invalid one also sets failed_, which
// read() shows as a failure although nothing is enabled.
Error NetBird::Restore(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  const clientSavedRead read = readClientSaved(dir_);
  if (read.outcome == clientSavedRead::kMissing) return base::OK();
  if (read.outcome == clientSavedRead::kUnreadable) return ErrUnavailable;
  if (read.outcome == clientSavedRead::kInvalid) {
    failed_ = true;
    return ErrUnavailable;
  }
  saved_ = read.saved;
  loaded_ = true;
  if (!saved_.Enabled) return base::OK();
  if (Error err = Validate(saved_.Settings)) {
    failed_ = true;
    return err;
  }
  if (Error err = stop()) return err;
  watch_.NewRun(Restarts);
  if (Error err = open(ctx, "")) return err;
  // The watcher reads first after its interval; until then Status answers what was published
  // last, which after a stop is the stopped daemon's reading (a binary switch waiting for the
  // new daemon would take an old "connected" for it).
  (void)status();
  return base::OK();
}

// The watcher ends first, so that no later step restarts the daemon whose session is being closed.
Error NetBird::stop() {
  watch_.End();
  return closeSession();
}

Error NetBird::closeSession() {
  if (!session_) return base::OK();
  NetBirdSession* session = session_.get();
  // On failure session_ is kept: a later stop can try again, and a disabled connection shows as
  // stopping until one succeeds.
  if (retryStop(kNetBird, [session] { return session->Stop(); }, StopPause)) return ErrNetBirdStopFailed;
  session_.reset();
  ++attempt_;
  return base::OK();
}

Error NetBird::Stop() {
  base::MutexLock lock(mu_);
  return stop();
}

void NetBird::adoptFile() {
  if (loaded_) return;
  // Any outcome but a full read leaves saved_ as it is. loaded_ stays false, so the file is read
  // again on the next call until save(), Restore or Forget sets it.
  if (clientSavedRead read = readClientSaved(dir_); read.outcome == clientSavedRead::kRead) saved_ = read.saved;
}

Error NetBird::Disable() {
  base::MutexLock lock(mu_);
  // A runtime that never read its file (offline revocation) keeps what the file holds.
  adoptFile();
  // Worked out before save() and stop(), which clear the very values it depends on. An enabled
  // session that never became ready counts as a cancelled login.
  const bool cancels_login = saved_.Enabled && session_ && !was_ready_;
  netbirdSaved off = saved_;
  off.Enabled = false;
  // The choice is written before the daemon is stopped: if stopping fails, the file already says
  // disabled and a later Restore does not start it again.
  if (Error err = save(off)) return err;
  if (Error err = stop()) return err;
  failed_ = false;
  failure_ = cancels_login ? netbirdError("cancelled") : base::OK();
  // The identity stays: a later connect is the same peer. Forget removes it.
  return base::OK();
}

// Refuses while the connection is enabled, so Disable has to come first. The sign-out needs the
// kept identity and therefore precedes the removal of the files.
Result<connector::Forgot> NetBird::Forget(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  adoptFile();
  if (saved_.Enabled) return connector::ErrConnectionEnabled;
  if (Error err = stop()) return err;
  connector::Forgot forgot;
  const std::string client = base::JoinPath(dir_, "client");
  // Without this file there is no peer identity to sign out with, so no daemon is started.
  if (::access(base::JoinPath(client, "default.json").c_str(), F_OK) == 0) {
    const std::string server = saved_.Settings.ManagementURL.empty() ? Cloud.ManagementURL : saved_.Settings.ManagementURL;
    signOut(ctx, networkName(server), [this](const base::Context& bounded) -> Error {
      if (driver_ == nullptr) return ErrUnavailable;
      Result<std::shared_ptr<NetBirdSession>> opened = driver_->Open(bounded);
      if (!opened.ok()) return base::NewError("the client program did not start");
      // The outcome of the removal is kept while the daemon is stopped; a failed stop is logged
      // and does not replace it.
      const Error err = (*opened)->Deregister(bounded);
      if (Error stopped = retryStop(kNetBird, [&opened] { return (*opened)->Stop(); }, StopPause)) {
        connector::Logf("netbird: the daemon started for the removal did not stop: {}", stopped);
      }
      return err;
    }, forgot, SignOutLimit);
  }
  // Asked before the removal, because Saved() looks for the files that are about to go.
  const bool anything = Saved();
  if (Error err = removePaths({client, path()})) {
    connector::Logf("netbird: {}", err);
    return ErrIdentityCleanup;
  }
  if (anything) forgot.Removed.push_back("NetBird's settings and peer identity on this NAS");
  saved_ = netbirdSaved{};
  loaded_ = true;
  failed_ = false;
  failure_ = base::OK();
  switched_.reset();
  return forgot;
}

bool NetBird::Saved() const {
  // Either file is enough: an identity left without settings still counts as something to forget.
  // This looks at the disk alone and needs no lock.
  return ::access(path().c_str(), F_OK) == 0 || ::access(base::JoinPath(dir_, "client/default.json").c_str(), F_OK) == 0;
}

// Unlike Disable, this leaves failed_ and failure_ untouched, so the stop is not shown as a
// cancelled login.
Error NetBird::StopForRestart() {
  base::MutexLock lock(mu_);
  adoptFile();
  netbirdSaved off = saved_;
  off.Enabled = false;
  if (Error err = save(off)) return err;
  return stop();
}

// Tells whether a new connect can join the login already under way. That needs the same server and
// login origins, a live session and no setup key, since a key given now has to reach a new login.
bool NetBird::ReuseAttempt(const Settings& settings) {
  Result<std::string> url = netbirdManagementURL(settings.ManagementURL, Cloud);
  if (!url.ok() || !settings.Token.empty()) return false;
  base::MutexLock lock(mu_);
  if (!saved_.Enabled || !session_ || failed_ || watch_.Waiting() || saved_.Settings.ManagementURL != *url ||
      saved_.Settings.LoginOrigins != settings.LoginOrigins) {
    return false;
  }
  // This takes a fresh reading, which may itself fail the attempt and which sets stalled_, so
  // stalled_ has to be tested after it.
  const std::string state = status().State;
  // A login that is needed while none runs is not joined: a new connect starts one.
  return (state == connector::kStateNeedsLogin || state == connector::kStateConnecting) && !stalled_;
}

// Records the failure in the members as well as in `s`: later readings find failed_ set and repeat
// the code from failure_. It also ends the run, so no restart follows.
void NetBird::failAttempt(connector::Status& s, const std::string& code, const char* phase) {
  failed_ = true;
  failure_ = netbirdError(code);
  s.State = connector::kStateFailed;
  s.Phase = phase;
  s.Code = code;
  s.Deadline = base::Time();
  (void)stop();
}

connector::Status NetBird::status() {
  connector::Status s = read();
  watch_.Publish(s);
  return s;
}

// Goes through the cases in order: disabled, waiting for a restart, failed or without a session,
// and last a live session, which is the one case that asks the daemon.
connector::Status NetBird::read() {
  connector::Status s;
  s.Provider = kNetBird;
  s.KnownLimitation = "netbird_management_policy";
  s.ManagementURL = saved_.Settings.ManagementURL;
  s.LoginOrigins = saved_.Settings.LoginOrigins;
  s.AttemptID = attempt_;
  s.StartedAt = started_;
  s.State = connector::kStateDisconnected;
  s.Forgot = switched_;
  stalled_ = false;
  const bool cancelled = base::ErrorCode(failure_) == "cancelled";
  if (!saved_.Enabled) {
    // A session that outlives the disabled choice is one whose stop has not succeeded.
    if (session_) s.State = connector::kStateStopping;
    if (cancelled) s.Phase = s.Code = "cancelled";
    // A settings file that could not be read leaves nothing to show but the failure.
    if (failed_ && !session_) {
      s.State = connector::kStateFailed;
      s.Code = base::ErrorCode(failure_);
    }
    return s;
  }
  // Comes before the session check, because a waiting restart has no session either and would
  // otherwise show as failed.
  if (!failed_ && watch_.ShowWait(s)) return s;
  if (!session_ || failed_) {
    s.State = connector::kStateFailed;
    s.Code = base::ErrorCode(failure_);
    return s;
  }
  // mu_ is held during the inspection, so the time limit also bounds how long other operations
  // wait. The HTTPPort call below shares the same limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), InspectLimit);
  Result<NetBirdSnapshot> read = session_->Inspect(ctx);
  // Restarts are driven by the watcher, so an exit is handled this way for background sessions;
  // for others it counts as a failed read.
  if (!read.ok() && base::Is(read.error(), errDaemonExited) && session_->Background()) {
    daemonExited(s);
    // Unless the attempt failed for good, reading again shows the restart that was just scheduled.
    return failed_ ? s : this->read();
  }
  if (!read.ok()) {
    // One failed read need not end the run: until reads_ reports too many, the state is unknown
    // and the session stays. A successful read resets it.
    if (reads_.failed(read.error())) {
      connector::Logf("netbird: stopping after failed status reads: {}", read.error());
      failed_ = true;
      failure_ = netbirdError("control_unreachable");
      s.State = connector::kStateFailed;
      s.Code = "control_unreachable";
      (void)stop();
      return s;
    }
    s.State = connector::kStateUnknown;
    s.Phase = "degraded";
    s.Code = "control_unreachable";
    return s;
  }
  const NetBirdSnapshot& snap = *read;
  reads_.reset();
  s.State = s.Phase = connector::kStateConnecting;
  s.Deadline = snap.Deadline;
  if (!snap.Code.empty()) {
    failAttempt(s, snap.Code, "failed");
    return s;
  }
  const std::string& daemon = snap.DaemonStatus;
  if (daemon == "Idle" || daemon == "Connecting") {
    const base::Time now = now_.Now();
    if (connected_at_.IsZero()) connected_at_ = now;
    if (now.Sub(connected_at_) > kConnectLimit) failAttempt(s, "network_connect_timeout", "timed-out");
    return s;
  }
  if (daemon == "NeedsLogin" || daemon == "SessionExpired") {
    // Until the daemon offers a URL the state stays connecting. If no login is running either, the
    // URL will not come by itself; stalled_ records that for ReuseAttempt().
    if (snap.LoginURL.empty()) {
      s.Phase = "obtaining-login-url";
      stalled_ = !snap.LoginRunning;
      return s;
    }
    s.State = connector::kStateNeedsLogin;
    s.Phase = "awaiting-login";
    s.LoginURL = snap.LoginURL;
    s.UserCode = snap.UserCode;
    return s;
  }
  if (daemon == "LoginFailed") {
    failAttempt(s, "login_denied", "failed");
    return s;
  }
  if (daemon != "Connected") {
    failAttempt(s, "provider_status_invalid", "failed");
    return s;
  }
  const std::string ip = usableAddress(snap.IP, defaultManagement(saved_.Settings.ManagementURL));
  if (ip.empty()) {
    failAttempt(s, "provider_status_invalid", "failed");
    return s;
  }
  // Losing a control connection does not end the session. A peer that was ready before turns
  // unknown, one that never was stays connecting.
  if (!snap.ManagementConnected || !snap.SignalConnected) {
    if (was_ready_) s.State = connector::kStateUnknown;
    s.Phase = "degraded";
    return s;
  }
  s.State = connector::kStateConnected;
  s.Phase = "ready";
  s.NetworkReady = true;
  s.LoggedIn = true;
  s.NetBirdIP = ip;
  s.PeersOnline = snap.PeersOnline;
  s.Deadline = base::Time();
  was_ready_ = true;
  if (re2::RE2::FullMatch(snap.FQDN, patterns().hostName) && snap.FQDN.find('.') != std::string::npos &&
      !isAddress(snap.FQDN)) {
    s.NetBirdFQDN = snap.FQDN;
  }
  if (HTTPPort) {
    // Without a valid port the status is still connected, just with no endpoints.
    if (Result<int> port = HTTPPort(ctx); port.ok() && *port >= 1 && *port <= 65535) {
      s.Endpoints = endpoints(ip, s.NetBirdFQDN, *port);
    }
  }
  return s;
}

std::vector<connector::Endpoint> NetBird::endpoints(const std::string& ip, const std::string& fqdn, int port) const {
  const auto url = [port](const std::string& host) {
    return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port) +
           "/";
  };
  std::vector<connector::Endpoint> out = {{url(ip), false, port}};
  // By name only once a probe proved that the name leads here.
  if (!fqdn.empty() && fqdn == verified_fqdn_ && ip == verified_ip_ && port == verified_port_) {
    out.push_back({url(fqdn), false, port});
  }
  return out;
}

connector::Status NetBird::Status() {
  if (watch_.Live()) return watch_.Shown();
  // Without a watcher the status is read here, unless an operation runs: then the last one.
  if (mu_.TryLock()) {
    connector::Status s = status();
    mu_.Unlock();
    return s;
  }
  return watch_.Shown();
}

std::vector<connector::Endpoint> NetBird::Endpoints() { return Status().Endpoints; }

// Works in three steps: copy what is needed under mu_, send the requests without it, then lock
// again to record the result.
Result<bool> NetBird::Probe(const base::Context& ctx) {
  std::shared_ptr<NetBirdSession> session;
  std::string ip, fqdn;
  int port = 0;
  uint64_t attempt = 0;
  {
    base::MutexLock lock(mu_);
    // The watcher's last reading where one runs: a probe runs no client command of its own.
    const connector::Status s = watch_.Live() ? watch_.Shown() : status();
    if (!s.NetworkReady) return connector::ErrNotConnected;
    if (!HTTPPort || !session_ || !session_->HasCheckHTTP()) return netbirdError("local_check_failed");
    Result<int> p = HTTPPort(ctx);
    if (!p.ok()) return netbirdError("local_check_failed");
    session = session_;
    ip = s.NetBirdIP;
    fqdn = s.NetBirdFQDN;
    port = *p;
    attempt = attempt_;
  }
  // The network requests run without the lock; the session stays alive with them.
  if (Error err = session->CheckHTTP(ctx, ip, port)) return err;
  // A failure by name is not an error of the probe, since the address has already answered; the
  // name is simply not recorded.
  if (!fqdn.empty() && !session->CheckHTTP(ctx, fqdn, port)) {
    base::MutexLock lock(mu_);
    // If the session was closed or reopened meanwhile, attempt_ has moved on, say from 4 to 5, and
    // the result belongs to a session that is gone.
    if (attempt_ == attempt) {
      verified_fqdn_ = fqdn;
      verified_ip_ = ip;
      verified_port_ = port;
      // The endpoint by name shows at once.
      if (watch_.Live()) {
        connector::Status shown = watch_.Shown();
        // The published status may be newer than the copy this probe worked from, so it is amended
        // only if it still shows the same address and port.
        if (shown.NetworkReady && shown.NetBirdIP == ip && !shown.Endpoints.empty() && shown.Endpoints.front().LocalPort == port) {
          shown.Endpoints = endpoints(ip, shown.NetBirdFQDN, port);
          watch_.Publish(shown);
        }
      }
    }
  }
  // Success, not failure: failures are returned as errors, and the value says that nothing was
  // verified from outside.
  return false;
}

}  // namespace provider
