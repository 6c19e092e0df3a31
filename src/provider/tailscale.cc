/*
 * Keeps one tailnet session running from the saved settings and turns its snapshots into the
 * connector's status. Start, restore(), ReplaceMappings and the watcher's restart() all bring the
 * daemon up through open(), which takes the login server from `saved_`, so settings are saved
 * first. Reading is not passive: status() calls read(), which inspects the session, configures
 * serve once the node runs, and may end the attempt through fail(), which also saves `Enabled` as
 * false. The public operations take `mu_` and the private helpers expect it held. A daemon that
 * exits by itself is closed and scheduled to start again, unless its output shows that waiting is
 * useless.
 */
#include "provider/tailscale.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "connector/errors.h"
#include "connector/log.h"
#include "connector/private_file.h"
#include "provider/checks.h"
#include "provider/errors.h"
#include "provider/tailscale_checks.h"
#include "provider/tailscale_probe.h"

namespace provider {

using base::Error;
using base::Result;

namespace {

const Error ErrPrivateSettings = base::NewError("private tailscale settings unavailable");
const Error ErrDSMPorts = base::Coded("local_check_failed", "DSM ports could not be detected");

// The longest DNS name in text form without the trailing dot, which is why magicDNS() drops the
// dot before it compares the length.
constexpr size_t kMaxDNSName = 253;
// Counted from `stage_since_`, which read() sets at the first attempt to configure serve and again
// when Configure succeeds, so an accepted configuration gets a fresh 30 seconds to show up as
// serving.
constexpr auto kStageLimit = std::chrono::seconds(30);
// Once serve printed where an administrator turns a feature on, the stage waits this long.
constexpr auto kFeatureLimit = std::chrono::minutes(10);
// `stage_` holds either this or nothing; empty means that the serve timer has not started.
constexpr const char* kStageServe = "serve";
constexpr const char* kPhaseFeatureApproval = "feature-approval";
constexpr const char* kDaemonStopped = "tailscale_stopped";

// What tailscaled prints when it stops, newest line first; waiting cures none of the first.
const std::vector<connector::OutputReason>& daemonReasons() {
  // Each pair is a pattern and the code it yields. Only "client_unsupported" ends the attempt in
  // daemonExited(); with the other two a restart is still scheduled and the code tells why it
  // waits.
  static const std::vector<connector::OutputReason> reasons = {
      {"flag provided but not defined|unknown flag", "client_unsupported"},
      {"address already in use", "proxy_bind_failed"},
      {"no such host|lookup .* connection refused|server misbehaving", "dns_unavailable"},
  };
  return reasons;
}

// With mappings, every rule; without (a port withdrawal leaves none), only what no list can
// make right.
Error validateReplacement(const Settings& settings) {
  if (!settings.Mappings.empty()) return ValidateTailscale(settings);
  // An empty list does not lift the rule that funnel needs a confirmed exposure, and settings that
  // carry a token or a host name are refused as well.
  if ((settings.Funnel && !settings.ConfirmExposure) || !settings.Token.empty() || !settings.Hostname.empty()) {
    return ErrUnavailable;
  }
  return base::OK();
}

// The address in canonical form when it is usable on the tailnet, else empty.
std::string usableIP(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    if (a == 0 || (a >> 24) == 127 || (a >> 28) == 0xe) return "";
    return ::inet_ntop(AF_INET, &v4, out, sizeof(out)) ? out : "";
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_MULTICAST(&v6)) return "";
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      in_addr mapped{};
      std::memcpy(&mapped, &v6.s6_addr[12], 4);
      const uint32_t a = ntohl(mapped.s_addr);
      if (a == 0 || (a >> 24) == 127 || (a >> 28) == 0xe) return "";
    }
    return ::inet_ntop(AF_INET6, &v6, out, sizeof(out)) ? out : "";
  }
  return "";
}

// Turns "nas.example.ts.net." into "nas.example.ts.net". A name that is too long or does not match
// the lower-case domain pattern becomes empty, and read() then builds no endpoint from the name.
std::string magicDNS(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.size() > kMaxDNSName || !re2::RE2::FullMatch(name, patterns().domainName)) return "";
  return name;
}

}  // namespace

namespace {

// Gives the watcher a status that names the provider before anything has been read.
connector::Status before() {
  connector::Status s;
  s.Provider = kTailscale;
  s.State = connector::kStateDisconnected;
  return s;
}

// The tailnet of a login server, as the page names it.
std::string tailnetName(const std::string& login_server) {
  return login_server.empty() ? "the tailnet on Tailscale's control server"
                              : "the tailnet on " + login_server;
}

}  // namespace

// `reads_` and `watch_` use `now_`, so `now_` must stay declared before them. A clock passed in is
// kept by reference and must outlive the runtime.
Tailscale::Tailscale(std::string dir, TailscaleDriver* driver, const base::Clock* clock)
    : dir_(std::move(dir)),
      driver_(driver),
      now_(clock ? *clock : base::SystemClock()),
      reads_(&now_),
      watch_("tailscaled", now_, before()) {}

Tailscale::~Tailscale() {
  {
    // The lock is released before the join below: a watcher step takes `mu_` itself, so joining
    // with it held could wait forever.
    base::MutexLock lock(mu_);
    (void)stop();
  }
  watch_.Join();
}

Error Tailscale::AcceptMappings(const std::vector<PortMapping>& mappings) { return acceptTailscaleMappings(mappings); }

std::vector<BinaryRequirement> Tailscale::Binaries() const {
  return {{"tailscaled", {"--version"}}, {"tailscale", {"version"}}};
}

std::vector<Field> Tailscale::Schema() const {
  return {{"loginServer", "url", false, false}, {"loginOrigin", "url", false, false}, {"token", "text", false, true},
          {"mappings", "mappings", true, false},  {"funnel", "bool", false, false},     {"confirmExposure", "bool", false, false}};
}

Error Tailscale::save(const tailscaleSaved& saved) {
  // `saved_` takes what was written, and only after the write succeeded; on an error both memory
  // and `loaded_` stay as they were.
  base::Result<clientSaved> written = writeClientSaved(dir_, saved, ErrPrivateSettings);
  if (!written.ok()) return written.error();
  saved_ = *written;
  loaded_ = true;
  return base::OK();
}

Error Tailscale::Preflight(const base::Context& ctx) {
  // No driver at all counts as a missing binary, while a driver that cannot check its binaries
  // passes.
  if (driver_ == nullptr) return connector::ErrBinaryRequired;
  return driver_->HasCheckBinaries() ? driver_->CheckBinaries(ctx) : base::OK();
}

connector::StatusResult Tailscale::Start(const base::Context& ctx, const Settings& settings) {
  base::MutexLock lock(mu_);
  // Validation and preflight come before stop(), so a request refused here does not end the
  // current run.
  if (Error err = ValidateTailscale(settings)) return {status(), err};
  if (Error err = Preflight(ctx)) return {status(), err};
  // The old session has to be gone before its state file is removed and its settings are replaced
  // below.
  if (Error err = stop()) return {status(), err};
  // The node's state belongs to the server it was logged in to: another server starts from a
  // node that is logged out, so the old node is never served or taken for the new login.
  adoptFile();
  switched_.reset();
  // The comparison needs the settings of the previous run, also after a process start, hence
  // adoptFile() before it and save() only after it.
  if (saved_.Settings.LoginServer != settings.LoginServer) {
    const std::string state = base::JoinPath(dir_, "tailscaled.state");
    // The note is made only when a state file was really removed; on a first start unlink reports
    // ENOENT and nothing is noted.
    if (::unlink(state.c_str()) == 0) {
      // The old node is not logged out: it belongs to another server, which stays as it was.
      connector::Forgot note;
      note.Removed.push_back("this NAS's node for " + tailnetName(saved_.Settings.LoginServer));
      note.ListedElsewhere.push_back(tailnetName(saved_.Settings.LoginServer) +
                                     " (a new node was started for the new server)");
      switched_ = std::move(note);
    } else if (errno != ENOENT) {
      connector::Logf("tailscale: node state not reset: {}", base::SysError("remove " + state, errno));
    }
  }
  if (Error err = save(tailscaleSaved{true, settings})) return {status(), err};
  // restart() calls open() without this step, so its attempts stay within the run that Start or
  // restore() began.
  watch_.NewRun(Restarts);
  if (Error err = open(ctx, settings.Token)) {
    const std::string code = base::ErrorCode(err);
    connector::Status s = status();
    // Besides filling in the status, this saves `Enabled` as false, so a later Restore does not
    // repeat the failed start. An error without a code gets the general start failure's code.
    fail(s, code.empty() ? ErrorCode(ErrTailscaleStartFailed) : code);
    return {s, err};
  }
  return {status(), base::OK()};
}

// Replaces any session with a new one and logs it in. Only Start passes a key; the other callers
// pass an empty one. On failure `failure_` or the returned error tells why, and the caller decides
// whether the attempt is gated, merely marked as failed or tried again later.
Error Tailscale::open(const base::Context& ctx, const std::string& auth_key) {
  if (driver_ == nullptr) return ErrUnavailable;
  failure_ = base::OK();
  watch_.Clear();
  // A session left from before is never orphaned.
  if (session_) {
    if (Error err = closeSession()) return err;
  }
  Result<std::unique_ptr<TailscaleSession>> opened = driver_->Open(ctx);
  if (!opened.ok()) {
    connector::Logf("tailscale: daemon not started: {}", opened.error());
    failure_ = ErrTailscaleStartFailed;
    return ErrTailscaleStartFailed;
  }
  session_ = std::move(*opened);
  // A new session has served nothing yet: with `configured_` false, read() calls Configure again
  // once the node runs.
  configured_ = false;
  stage_.clear();
  feature_wait_ = false;
  failed_ = false;
  reads_.reset();
  const Settings& s = saved_.Settings;
  Error err;
  if (session_->HasLoginWithServer()) {
    err = session_->LoginWithServer(ctx, auth_key, s.LoginServer, s.LoginOrigin);
  } else {
    // A session that cannot take a login server can only use the default one, so a configured
    // server is an error here and never silently replaced.
    err = s.LoginServer.empty() ? session_->Login(ctx, auth_key) : ErrUnavailable;
  }
  if (err) {
    connector::Logf("tailscale: start failed: {}", err);
    failed_ = true;
    failure_ = ErrTailscaleStartFailed;
    (void)closeSession();
    return ErrTailscaleStartFailed;
  }
  watch_.Started();
  // Without a background session there is no watcher, and Status() does the reading on its
  // caller's thread.
  if (session_->Background()) {
    watch_.Watch([this](const base::Context& watching) { return watchStep(watching); }, WatchInterval, SteadyInterval);
  }
  return base::OK();
}

connector::Status Tailscale::watchStep(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  // The watch may have ended while this step waited for `mu_`; it must then neither restart nor
  // read anything.
  if (ctx.Done()) return connector::Status();
  if (watch_.Due()) restart(ctx);
  return status();
}

void Tailscale::daemonExited(connector::Status& s) {
  // The output has to be read before closeSession(), which destroys the session that holds it.
  const std::string code = exitReason(session_->Output(), daemonReasons(), "tailscaled");
  (void)closeSession();
  // A flag the program does not know would fail the same way at each start, so no restart is
  // scheduled.
  if (code == "client_unsupported") {
    fail(s, code);
    return;
  }
  watch_.Schedule(code.empty() ? kDaemonStopped : code);
}

void Tailscale::restart(const base::Context& ctx) {
  watch_.Clear();
  const Error err = open(ctx, "");
  if (!err) return;
  // open() marks its failure, but read() shows a waiting restart only while `failed_` is false.
  failed_ = false;
  const std::string code = base::ErrorCode(err);
  if (code == "client_unsupported" || code == base::ErrorCode(connector::ErrBinaryRequired)) {
    // This status is thrown away; what lasts is what fail() does to the members, which watchStep()
    // reads right afterwards.
    connector::Status s;
    fail(s, code);
    return;
  }
  watch_.Schedule(kDaemonStopped);
}

Error Tailscale::stop() {
  // The watch ends first, so that a restart that is waiting does not bring back the session closed
  // next.
  watch_.End();
  return closeSession();
}

Error Tailscale::closeSession() {
  stage_.clear();
  feature_wait_ = false;
  if (session_) {
    TailscaleSession* session = session_.get();
    // When both attempts fail, `session_` is kept, so a later stop() or open() tries again; with
    // the settings disabled and no failure recorded, read() shows "stopping" meanwhile.
    if (retryStop(kTailscale, [session] { return session->Stop(); }, StopPause)) return ErrTailscaleStopFailed;
    session_.reset();
  }
  configured_ = false;
  return base::OK();
}

Error Tailscale::Stop() {
  base::MutexLock lock(mu_);
  return stop();
}

// Ends the attempt until a new connect: records the code, gates the saved settings, marks `s` as
// failed and stops the session. Fields of `s` read earlier stay, except the login link, which
// belonged to the ended session.
void Tailscale::fail(connector::Status& s, const std::string& code) {
  failed_ = true;
  failure_ = base::Coded(code, "tailscale attempt failed");
  tailscaleSaved gate = saved_;
  gate.Enabled = false;
  // save() leaves `saved_` untouched on an error, so `Enabled` is cleared by hand; the gate then
  // holds at least in memory.
  if (save(gate)) {
    saved_.Enabled = false;
    connector::Logf("tailscale: failed attempt gate not saved");
  }
  s.State = connector::kStateFailed;
  s.Code = code;
  s.LoginURL.clear();
  (void)stop();
}

connector::Status Tailscale::status() {
  // read() may call itself after a daemon exit, so publishing happens here, once for each finished
  // reading.
  connector::Status s = read();
  watch_.Publish(s);
  return s;
}

connector::Status Tailscale::read() {
  connector::Status s;
  s.Provider = kTailscale;
  s.State = connector::kStateDisconnected;
  s.LoginServer = saved_.Settings.LoginServer;
  s.LoginOrigin = saved_.Settings.LoginOrigin;
  s.Mappings = saved_.Settings.Mappings;
  s.FunnelRequested = saved_.Settings.Funnel;
  s.Forgot = switched_;
  stalled_ = false;
  // fail() clears `Enabled`, so a failed attempt is told from a plain disconnect by `failed_`, and
  // a session still present here is one that has not stopped.
  if (!saved_.Enabled) {
    if (failed_) {
      s.State = connector::kStateFailed;
      s.Code = base::ErrorCode(failure_);
    } else if (session_) {
      s.State = connector::kStateStopping;
    }
    return s;
  }
  // This must come before the session check: during a back-off there is usually no session, and
  // the wait would be reported as a failure.
  if (!failed_ && watch_.ShowWait(s)) return s;
  if (!session_ || failed_) {
    s.State = connector::kStateFailed;
    s.Code = base::ErrorCode(failure_);
    return s;
  }
  // The inspection runs with `mu_` held, so its own limit, 3 seconds by default, bounds how long
  // it keeps other operations waiting.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), InspectLimit);
  Result<TailscaleSnapshot> inspected = session_->Inspect(ctx);
  if (!inspected.ok() && base::Is(inspected.error(), errDaemonExited) && session_->Background()) {
    daemonExited(s);
    // After a scheduled restart the second read() finds the wait and shows it; after a final
    // failure `s` already holds the result.
    return failed_ ? s : read();
  }
  if (!inspected.ok()) {
    const std::string code = base::ErrorCode(inspected.error());
    // An error with a code ends the attempt at once. Others are counted by `reads_`: at a pace of
    // 2 seconds the fifth failure may come after some 8 seconds, but the attempt goes on as
    // "unknown" until the failures span two minutes.
    if (!code.empty() || reads_.failed(inspected.error())) {
      connector::Logf("tailscale: stopping after failed status reads: {}", inspected.error());
      fail(s, code.empty() ? "provider_status_invalid" : code);
      return s;
    }
    s.State = connector::kStateUnknown;
    return s;
  }
  const TailscaleSnapshot& snap = *inspected;
  reads_.reset();
  s.State = connector::kStateConnecting;
  s.LoggedIn = snap.BackendState == "Running";
  s.LoginDeadline = snap.LoginDeadline;
  if (!snap.Code.empty()) s.Code = snap.Code;
  const std::string& backend = snap.BackendState;
  if (backend == "NoState" || backend == "Starting" || backend == "Stopped") return s;
  if (backend == "NeedsLogin") {
    if (snap.AuthURL.empty()) {
      s.Code = "control_unreachable";
      // No link and no login in progress means that nothing will produce one; StalledLogin()
      // reports this.
      stalled_ = !snap.LoginRunning;
      return s;
    }
    // The link is shown to the user, so one that does not fit the configured login server and
    // origin comes back empty and ends the attempt.
    s.LoginURL = trustedTailscaleURL(snap.AuthURL, saved_.Settings.LoginServer, saved_.Settings.LoginOrigin);
    if (s.LoginURL.empty()) {
      fail(s, "login_url_rejected");
    } else {
      s.State = connector::kStateNeedsLogin;
    }
    return s;
  }
  if (backend == "NeedsMachineAuth") {
    s.State = connector::kStateNeedsMachineAuth;
    s.Code = "machine_approval_required";
    return s;
  }
  if (backend == "InUseOtherUser") {
    fail(s, "daemon_identity_conflict");
    return s;
  }
  if (backend != "Running") {
    fail(s, "provider_status_invalid");
    return s;
  }

  const std::string name = magicDNS(snap.DNSName);
  s.MagicDNS = name;
  s.Tailnet = snap.Tailnet;
  for (const std::string& ip : snap.IPs) {
    if (std::string usable = usableIP(ip); !usable.empty()) s.TailscaleIPs.push_back(usable);
  }
  if (s.TailscaleIPs.empty()) {
    fail(s, "provider_status_invalid");
    return s;
  }
  const std::vector<PortMapping>& mappings = saved_.Settings.Mappings;
  // After all ports were withdrawn the node stays up with nothing to serve, and the state remains
  // "connecting".
  if (mappings.empty()) return s;
  const base::Time now = now_.Now();
  if (!configured_) {
    if (stage_ != kStageServe) {
      stage_ = kStageServe;
      stage_since_ = now;
    }
    // A failed Configure is tried again at each later reading; this ends the retries once the
    // stage has lasted too long.
    if (now.Sub(stage_since_) >= stageLimit()) {
      fail(s, "feature_approval_required");
      return s;
    }
    if (Error err = session_->Configure(ctx, mappings, saved_.Settings.Funnel)) {
      const std::string code = base::ErrorCode(err);
      s.Code = code.empty() ? "serve_prerequisite_missing" : code;
      return s;
    }
    configured_ = true;
    stage_ = kStageServe;
    // The timer starts anew for the daemon to take up the configuration. `snap` was taken before
    // Configure, so it may still show the old state and a later reading then reports the
    // connection.
    stage_since_ = now;
  }
  // Serving alone is not enough: a node still on the tailnet only when funnel was asked for, or
  // the reverse, is not yet connected.
  if (snap.Serving && snap.Funnel == saved_.Settings.Funnel) {
    s.State = connector::kStateConnected;
    s.Funnel = snap.Funnel;
    s.PeersOnline = snap.PeersOnline;
    if (snap.HTTP) s.Code = "serve_prerequisite_missing";
    for (const PortMapping& m : mappings) {
      if (!name.empty()) {
        const char* scheme = snap.HTTP ? "http" : "https";
        // The scheme's own port is left out of the address: 443 with https gives none, 8443 gives
        // ":8443", and with http it is 80 that is dropped.
        const bool default_port = m.PublicPort == (snap.HTTP ? 80 : 443);
        s.Endpoints.push_back({std::string(scheme) + "://" + name + (default_port ? "" : ":" + std::to_string(m.PublicPort)),
                               s.Funnel, m.LocalPort});
      }
      if (snap.HTTP) {
        for (const std::string& ip : s.TailscaleIPs) {
          // An IPv6 address needs brackets, or its colons would run into the port. These addresses
          // are never marked as funnel.
          const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
          s.Endpoints.push_back({"http://" + host + ":" + std::to_string(m.PublicPort), false, m.LocalPort});
        }
      }
    }
    // The first mapping's endpoint by name when there is a name. With https and no usable name the
    // list is empty and no share address is set.
    if (!s.Endpoints.empty()) s.ShareURL = s.Endpoints.front().URL;
    return s;
  }
  if (!snap.FeatureURL.empty() && stage_ == kStageServe) {
    // Serve waits for a feature of the tailnet: the administrator turns it on at the link.
    feature_wait_ = true;
    s.Phase = kPhaseFeatureApproval;
    s.LoginURL = snap.FeatureURL;
    s.Code = "feature_approval_required";
  }
  // `feature_wait_` may have just been set above, which stretches the limit while the start time
  // stays: 45 seconds into the stage fails without a link, but goes on for up to 10 minutes with
  // one.
  if (stage_ == kStageServe && now.Sub(stage_since_) >= stageLimit()) fail(s, "feature_approval_required");
  return s;
}

std::chrono::nanoseconds Tailscale::stageLimit() const {
  return feature_wait_ ? std::chrono::nanoseconds(kFeatureLimit) : std::chrono::nanoseconds(kStageLimit);
}

connector::Status Tailscale::Status() {
  // A live watcher publishes its readings, so this path neither takes `mu_` nor asks the daemon.
  if (watch_.Live()) return watch_.Shown();
  // Without a watcher the status is read here, unless an operation runs: then the last one.
  if (mu_.TryLock()) {
    connector::Status s = status();
    mu_.Unlock();
    return s;
  }
  return watch_.Shown();
}

std::vector<connector::Endpoint> Tailscale::Endpoints() { return Status().Endpoints; }

bool Tailscale::StalledLogin() {
  base::MutexLock lock(mu_);
  // A daemon that waits to start again is started at once by a new connect.
  return stalled_ || watch_.Waiting();
}

void Tailscale::adoptFile() {
  // Once settings were saved or restored, memory is what counts: it may hold a gate that could not
  // be written, which the file must not undo.
  if (loaded_) return;
  if (clientSavedRead read = readClientSaved(dir_); read.outcome == clientSavedRead::kRead) saved_ = read.saved;
}

Error Tailscale::Disable() {
  base::MutexLock lock(mu_);
  adoptFile();
  tailscaleSaved saved = saved_;
  saved.Enabled = false;
  // The gate is saved before the session stops, so even when stopping fails the next Restore opens
  // nothing.
  if (Error err = save(saved)) return err;
  failed_ = false;
  failure_ = base::OK();
  return stop();
}

Result<connector::Forgot> Tailscale::Forget(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  adoptFile();
  // The connection has to be disabled first, by Disable() or by a failed attempt.
  if (saved_.Enabled) return connector::ErrConnectionEnabled;
  // A session that does not stop keeps its directory: nothing is removed while its daemon may
  // still use it.
  if (Error err = stop()) return err;
  connector::Forgot forgot;
  if (::access(base::JoinPath(dir_, "tailscaled.state").c_str(), F_OK) == 0) {
    signOut(ctx, tailnetName(saved_.Settings.LoginServer), [this](const base::Context& bounded) -> Error {
      if (driver_ == nullptr) return ErrUnavailable;
      // The logout uses a session of its own and not `session_`, so no watcher or status reading
      // touches it. Its failure is recorded in `forgot` and does not prevent the removal below.
      Result<std::unique_ptr<TailscaleSession>> opened = driver_->Open(bounded);
      if (!opened.ok()) return base::NewError("the client programs did not start");
      // The logout's result is kept while the daemon is stopped in either case; a failed stop is
      // only logged.
      const Error err = (*opened)->Logout(bounded);
      if (Error stopped = retryStop(kTailscale, [&opened] { return (*opened)->Stop(); }, StopPause)) {
        connector::Logf("tailscale: the daemon started for the logout did not stop: {}", stopped);
      }
      return err;
    }, forgot, SignOutLimit);
  }
  // Asked before the removal, because afterwards there is nothing left to find.
  const bool anything = Saved();
  if (Error err = removePaths({dir_})) return err;
  if (anything) forgot.Removed.push_back("Tailscale's settings and node state on this NAS");
  saved_ = tailscaleSaved{};
  loaded_ = true;
  failed_ = false;
  failure_ = base::OK();
  switched_.reset();
  return forgot;
}

bool Tailscale::Saved() const {
  for (const char* name : {"settings.json", "tailscaled.state"}) {
    if (::access(base::JoinPath(dir_, name).c_str(), F_OK) == 0) return true;
  }
  return false;
}

// With null `mappings` the saved list is used; otherwise the given list is saved in its place
// before anything starts.
Error Tailscale::restore(const base::Context& ctx, const std::vector<PortMapping>* mappings) {
  const clientSavedRead read = readClientSaved(dir_);
  if (read.outcome == clientSavedRead::kMissing) return base::OK();
  if (read.outcome != clientSavedRead::kRead) {
    failed_ = true;
    return ErrInvalidTailscaleSettings;
  }
  saved_ = read.saved;
  loaded_ = true;
  if (mappings != nullptr) {
    tailscaleSaved next = saved_;
    next.Settings.Mappings = *mappings;
    // This happens even when the connection is disabled, so the new list is there for the next
    // start.
    if (Error err = save(next)) return err;
  }
  if (!saved_.Enabled) return base::OK();
  if (Error err = validateReplacement(saved_.Settings)) {
    failed_ = true;
    return err;
  }
  watch_.NewRun(Restarts);
  // Unlike in Start, a failure here does not clear `Enabled`, so a later Restore tries again.
  if (Error err = open(ctx, "")) {
    failed_ = true;
    return err;
  }
  // The watcher reads first after its interval; until then Status answers what was published
  // last, which after a stop is the stopped daemon's reading (a binary switch waiting for the
  // new daemon would take an old "connected" for it).
  (void)status();
  return base::OK();
}

Error Tailscale::Restore(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  return restore(ctx, nullptr);
}

Error Tailscale::RestoreWithMappings(const base::Context& ctx, const std::vector<PortMapping>& mappings) {
  base::MutexLock lock(mu_);
  return restore(ctx, &mappings);
}

Error Tailscale::KeepMappings(const std::vector<PortMapping>& mappings) {
  base::MutexLock lock(mu_);
  return restore(base::Context::Background(), &mappings);
}

Error Tailscale::ReplaceMappings(const base::Context& ctx, const std::vector<PortMapping>& mappings) {
  base::MutexLock lock(mu_);
  // The caller may have given up while this waited for `mu_`; nothing has been changed yet.
  if (Error err = ctx.Err()) return err;
  // Serving this very list already: serving it anew would drop every served connection and
  // show "connecting" for nothing.
  if (session_ && configured_ && !failed_ && mappings == saved_.Settings.Mappings) return base::OK();
  tailscaleSaved next = saved_;
  next.Settings.Mappings = mappings;
  // Checked before saving, so a refused list leaves the file and the running session as they are.
  if (Error err = validateReplacement(next.Settings)) return err;
  if (Error err = save(next)) {
    // The session ends here, since it would otherwise go on serving a list that was to be
    // replaced.
    failed_ = true;
    (void)stop();
    return err;
  }
  // A gated or failed runtime keeps the list for its next start and opens nothing.
  if (!session_ && saved_.Enabled && !failed_ && !mappings.empty()) {
    if (Error err = open(ctx, "")) {
      failed_ = true;
      return err;
    }
  }
  if (session_) {
    // The empty list withdraws what is served now; the new list is configured by read() once
    // `configured_` is false again.
    if (Error err = session_->Configure(ctx, {}, saved_.Settings.Funnel)) {
      failed_ = true;
      (void)stop();
      return err;
    }
    failed_ = false;
  }
  configured_ = false;
  stage_.clear();
  feature_wait_ = false;
  // This call to status() already configures the new list when the node runs. Only a failed state
  // is an error; a Configure that may still succeed is left to later readings.
  if (saved_.Enabled && session_ && status().State == connector::kStateFailed) return ErrUnavailable;
  return base::OK();
}

Result<bool> Tailscale::Probe(const base::Context& ctx) {
  connector::Status s;
  std::string socks;
  {
    // Only the status and the proxy address are taken under `mu_`; the network checks below run
    // without it, so a slow answer blocks no other operation.
    base::MutexLock lock(mu_);
    s = status();
    if (session_) socks = session_->SOCKS();
  }
  if (s.State != connector::kStateConnected || socks.empty()) return connector::ErrNotConnected;
  if (DSMPorts == nullptr) return ErrDSMPorts;
  Result<ports::DSMPorts> dsm = DSMPorts->Detect(ctx);
  if (!dsm.ok()) return ErrDSMPorts;
  std::set<int> probed;
  for (const connector::Endpoint& e : s.Endpoints) {
    // Only DSM's own ports are checked, each once. If local port 5000 is offered by name and by
    // two addresses, the first endpoint is probed and the other two are skipped.
    if ((e.LocalPort != dsm->HTTP && e.LocalPort != dsm->HTTPS) || !probed.insert(e.LocalPort).second) continue;
    if (Error err = probeTailscaleDSM(ctx, socks, e.URL, ProbeCABundle)) return err;
  }
  if (probed.empty()) return connector::ErrNotConnected;
  // Every probe succeeded, but only through the node's own proxy, so the answer stays false: not
  // verified from outside.
  return false;
}

}  // namespace provider
