#include "cloudflare/tunnel.h"

#include <curl/curl.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <sstream>

#include "base/base64.h"
#include "base/file.h"
#include "base/resident.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "connector/errors.h"
#include "connector/log.h"
#include "connector/private_file.h"
#include "connector/unix_post.h"
#include "httpd/server.h"

namespace cloudflare {

using base::Error;
using base::Result;
using Json = nlohmann::json;

namespace {

constexpr size_t kLineLimit = 4096;
constexpr size_t kMetricsLimit = 4096;
constexpr long kMetricsMs = 2000;
constexpr std::chrono::seconds kRunStopWait{30};

// The saved choice: "settings.json", read leniently.
struct saved {
  bool enabled = false;
  std::string mode;
  std::string hostname;
};

// A missing file, broken JSON or a field of the wrong type leaves that field's default. A damaged
// file therefore reads as not enabled, and Restore starts nothing from it.
saved readSettings(const std::string& dir) {
  saved s;
  Result<std::string> data = connector::ReadPrivate(base::JoinPath(dir, "settings.json"));
  if (!data.ok()) return s;
  const Json doc = Json::parse(*data, nullptr, false);
  if (!doc.is_object()) return s;
  if (doc.contains("enabled") && doc["enabled"].is_boolean()) s.enabled = doc["enabled"].get<bool>();
  if (doc.contains("mode") && doc["mode"].is_string()) s.mode = doc["mode"].get<std::string>();
  if (doc.contains("hostname") && doc["hostname"].is_string()) s.hostname = doc["hostname"].get<std::string>();
  return s;
}

// Port 0 lets the system choose. The listener closes on return so that cloudflared can bind the
// port; another process could take it in between, which is why watch checks who owns the listener.
Result<std::string> freeLoopback() {
  int port = 0;
  Result<base::UniqueFd> listener = httpd::ListenLoopback(0, &port);
  if (!listener.ok()) return listener.error();
  return "127.0.0.1:" + std::to_string(port);
}

int portOf(const std::string& address) {
  const std::optional<base::HostPort> split = base::SplitHostPort(address);
  return split ? split->port : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  // Returning fewer bytes than were offered makes curl abort the transfer, so metricsGet returns
  // nothing rather than a cut body. With 4000 bytes held, a piece of 200 would pass 4096 and ends
  // it.
  if (body->size() + n > kMetricsLimit) return 0;
  body->append(data, n);
  return n;
}

// GET http://address+path within 2 s: the body of a 200 answer, or nothing.
std::optional<std::string> metricsGet(const std::string& address, const std::string& path) {
  connector::InitCurl();
  struct Free {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  std::unique_ptr<CURL, Free> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  std::string body;
  const std::string url = "http://" + address + path;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps a proxy from the environment out of this request to the local metrics address.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kMetricsMs);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  connector::UseCloexecSockets(c);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  return body;
}

}  // namespace

// Output arrives in arbitrary pieces, so an unfinished line waits in part_ for the next call: "ab"
// followed by "c\n" is searched as "abc". The first name found is kept and later lines are not
// searched.
void lines::Write(std::string_view bytes) {
  base::MutexLock lock(mu_);
  for (const char c : bytes) {
    if (c != '\n') {
      if (!long_) {
        // A line may hold 4096 characters. One more drops what was gathered and skips the rest up
        // to the newline, which bounds the memory a child's endless line can take.
        if (part_.size() >= kLineLimit) {
          long_ = true;
          part_.clear();
        } else {
          part_ += c;
        }
      }
      continue;
    }
    // find_ is empty for a run whose hostname is already known; its lines are then just dropped.
    if (!long_ && value_.empty() && find_) value_ = find_(part_);
    part_.clear();
    long_ = false;
  }
}

std::string lines::found() const {
  base::MutexLock lock(mu_);
  return value_;
}

// Goes on after a failure so that as much as possible is removed, and returns the last error.
// Files that do not exist are no error, so calling it again does no harm.
Error Revoke(const std::string& dir) {
  Error last;
  if (::unlink(base::JoinPath(dir, "token").c_str()) != 0 && errno != ENOENT) {
    last = base::SysError("remove token", errno);
  }
  for (const char* name : {"domain", "home", "settings.json"}) {
    std::error_code ec;
    std::filesystem::remove_all(base::JoinPath(dir, name), ec);
    if (ec) last = base::NewError("remove " + std::string(name) + ": " + ec.message());
  }
  return last;
}

// Finds the listening socket's inode in the system's TCP table, then looks for that inode among
// the process's open descriptors. Port 8080 is searched as "0100007F:1F90". Anything that cannot
// be read counts as not owned.
bool listenerOwnedBy(int pid, int port) {
  if (pid <= 0 || port <= 0) return false;
  // The inode of the socket listening on 127.0.0.1:port ("0100007F:PORT", state 0A).
  char local[32];
  std::snprintf(local, sizeof(local), "0100007F:%04X", static_cast<unsigned>(port));
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  // Drops the table's heading line.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, address, remote, state, queues, timer, retransmit, uid, timeout, node;
    // The two queue sizes are joined by a colon, as are the timer's two values, so each pair reads
    // as one word and the inode is the tenth.
    fields >> sl >> address >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >> node;
    if (address == local && state == "0A") {
      inode = node;
      break;
    }
  }
  if (inode.empty() || inode == "0") return false;
  const std::string want = "socket:[" + inode + "]";
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (d == nullptr) return false;
  bool owned = false;
  // "." and ".." are no links, so readlink fails on them and they are passed over. readlink adds
  // no closing zero, hence the string built from its length.
  for (dirent* e; !owned && (e = ::readdir(d)) != nullptr;) {
    char target[64];
    const std::string link = fd_dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    owned = n > 0 && std::string(target, static_cast<size_t>(n)) == want;
  }
  ::closedir(d);
  return owned;
}

// The launcher is chosen from cfg_, since cfg has been moved from by then. The idle status shows
// the saved mode before anything is started.
Tunnel::Tunnel(Config cfg) : cfg_(std::move(cfg)), launcher_(cfg_.Launcher != nullptr ? cfg_.Launcher : &exec_) {
  begin(idle());
}

Tunnel::~Tunnel() {
  {
    base::MutexLock lock(mu_);
    stop();
  }
  // A run that outlasts the wait in stop() still uses this object, so its task has to end before
  // the members go. mu_ is released by then.
  tasks_.Wait();
}

// Replaces the whole status and makes the earlier generation stale. If a run holds 4 and stop()
// raises the number to 5, that run's later set(4, ...) changes nothing.
uint64_t Tunnel::begin(connector::Status status) {
  base::MutexLock lock(smu_);
  ++gen_;
  status.Provider = "cloudflare";
  status_ = std::move(status);
  return gen_;
}

// The change runs with smu_ held, so it must not call Status or begin, which take the same lock.
void Tunnel::set(uint64_t gen, const std::function<void(connector::Status&)>& change) {
  base::MutexLock lock(smu_);
  if (gen == gen_) change(status_);
}

// An error without a code becomes "cloudflare_failed". Mode and hostname stay, while the login
// address and endpoints go because they no longer lead anywhere.
void Tunnel::fail(uint64_t gen, const Error& err) {
  const std::string code = base::ErrorCode(err);
  set(gen, [&code](connector::Status& s) {
    s.State = connector::kStateFailed;
    s.Code = code.empty() ? "cloudflare_failed" : code;
    s.LoginURL.clear();
    s.Endpoints.clear();
  });
}

connector::Status Tunnel::Status() const {
  base::MutexLock lock(smu_);
  return status_;
}

connector::Status Tunnel::idle() const {
  connector::Status s;
  s.Provider = "cloudflare";
  s.State = connector::kStateDisconnected;
  s.Mode = readSettings(cfg_.Dir).mode;
  // Only a saved domain tunnel fills in the hostname here; the one in settings.json is not shown
  // while idle.
  if (Result<savedTunnel> saved = savedDomain(); saved.ok()) s.Hostname = saved->hostname;
  return s;
}

// The caller holds mu_. Cancelling comes before the wait, which would otherwise last until the run
// ended by itself. The wait is bounded, and begin comes last in any case, so a run still winding
// down cannot overwrite the idle status.
void Tunnel::stop() {
  if (done_) {
    cancel_.Cancel();
    (void)done_->WaitFor(kRunStopWait);
    done_.reset();
  }
  begin(idle());
}

// Gathers what a start needs and saves no settings, so a failure here leaves the stored choice as
// it was. An unsupported client keeps its own error; other failures to find the program become
// "binary required".
Result<Tunnel::prepared> Tunnel::prepare(const base::Context& ctx) const {
  prepared p;
  Result<std::string> path = cfg_.Cloudflared ? cfg_.Cloudflared(ctx) : Result<std::string>(connector::ErrBinaryRequired);
  if (!path.ok()) {
    return base::Is(path.error(), connector::ErrClientUnsupported) ? path.error() : connector::ErrBinaryRequired;
  }
  p.path = *path;
  Result<int> port = cfg_.DSMPort ? cfg_.DSMPort(ctx) : Result<int>(base::NewError("no DSM port"));
  // The port is required for token runs too, although tokenRun does not use it.
  if (!port.ok() || *port < 1 || *port > 65535) return Coded("port_detection_unavailable");
  p.port = *port;
  if (base::MakePrivateDir(cfg_.Dir) || base::MakePrivateDir(base::JoinPath(cfg_.Dir, "home"))) {
    return Coded("cloudflare_save_failed");
  }
  return p;
}

Error Tunnel::saveSettings(bool enabled, const std::string& mode, const std::string& hostname) const {
  nlohmann::ordered_json doc = {{"enabled", enabled}, {"mode", mode}};
  // Left out when empty; readSettings then gives the same empty string back.
  if (!hostname.empty()) doc["hostname"] = hostname;
  if (connector::WritePrivate(base::JoinPath(cfg_.Dir, "settings.json"), doc.dump())) {
    return Coded("cloudflare_save_failed");
  }
  return base::OK();
}

Error Tunnel::Start(const base::Context& ctx, const std::string& mode, const std::string& subdomain,
                    const std::string& token, const std::string& hostname) {
  // Checked before anything is stopped, so a refused request leaves a running tunnel alone.
  if (Error err = Validate(mode, subdomain, token, hostname)) return err;
  if (mode == "quick") return Quick(ctx);
  if (mode == "domain") return Domain(ctx, subdomain);
  return Token(ctx, token, hostname);
}

Tunnel::run Tunnel::quickRun(int port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  run r;
  r.mode = "quick";
  r.port = port;
  r.args = [url](const std::string& metrics) {
    return std::vector<std::string>{"tunnel", "--no-autoupdate", "--metrics", metrics, "--url", url};
  };
  r.retarget = [](int moved) -> Result<run> { return quickRun(moved); };
  return r;
}

Error Tunnel::quick(const base::Context& ctx, const prepared& p) { return serve(ctx, p.path, quickRun(p.port)); }

Error Tunnel::Quick(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  stop();
  Result<prepared> p = prepare(ctx);
  if (!p.ok()) return p.error();
  // Saved before the launch, so the choice survives for Restore even if cloudflared fails to start
  // now.
  if (Error err = saveSettings(true, "quick", "")) return err;
  return quick(ctx, *p);
}

// The run has no retarget function, so watch leaves it alone when DSM's port changes. The token is
// passed as a file's path, which keeps it out of the process's argument list.
Error Tunnel::tokenRun(const base::Context& ctx, const prepared& p, const std::string& hostname) {
  const std::string token_file = base::JoinPath(cfg_.Dir, "token");
  run r;
  r.mode = "token";
  r.hostname = hostname;
  r.limitation = "cloudflare_remote_config_possible";
  r.port = 0;
  r.args = [token_file](const std::string& metrics) {
    return std::vector<std::string>{"tunnel", "--no-autoupdate", "--metrics", metrics, "run", "--token-file", token_file};
  };
  return serve(ctx, p.path, std::move(r));
}

Error Tunnel::Token(const base::Context& ctx, const std::string& token, const std::string& hostname) {
  if (Error err = validateToken(token)) return err;
  if (!validHostname(hostname)) return Coded("cloudflare_invalid_hostname");
  base::MutexLock lock(mu_);
  stop();
  Result<prepared> p = prepare(ctx);
  if (!p.ok()) return p.error();
  // The token is written before the settings that name its mode, so a failed write does not leave
  // settings that call for a token which was not stored.
  if (connector::WritePrivate(base::JoinPath(cfg_.Dir, "token"), token)) return Coded("cloudflare_save_failed");
  if (Error err = saveSettings(true, "token", hostname)) return err;
  return tokenRun(ctx, *p, hostname);
}

void Tunnel::forgetCert() const {
  (void)::unlink(base::JoinPath(base::JoinPath(base::JoinPath(cfg_.Dir, "home"), ".cloudflared"), "cert.pem").c_str());
}

// Repeats the saved choice when it is enabled. The quick and token branches do not stop an earlier
// run, so this belongs at a point where none is going.
Error Tunnel::Restore(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  // A sign-in certificate left by a setup that a crash broke off holds an account-wide token.
  if (!done_ || done_->HasBeenNotified()) forgetCert();
  const saved s = readSettings(cfg_.Dir);
  if (!s.enabled) return base::OK();
  if (s.mode == "quick") {
    Result<prepared> p = prepare(ctx);
    if (!p.ok()) return p.error();
    if (Error err = saveSettings(true, "quick", "")) return err;
    return quick(ctx, *p);
  }
  if (s.mode == "token") {
    Result<std::string> token = connector::ReadPrivate(base::JoinPath(cfg_.Dir, "token"));
    // An unusable saved token becomes a failed status, not a returned error. The settings stay
    // enabled, and nothing is launched.
    if (!token.ok() || validateToken(*token) || !validHostname(s.hostname)) {
      connector::Status failed;
      failed.State = connector::kStateFailed;
      failed.Code = "invalid_cloudflare_token";
      failed.Mode = "token";
      begin(failed);
      return base::OK();
    }
    Result<prepared> p = prepare(ctx);
    if (!p.ok()) return p.error();
    return tokenRun(ctx, *p, s.hostname);
  }
  if (s.mode == "domain") {
    // Without a saved tunnel the setup had not finished, and it cannot go on unattended, so the
    // status asks for a new sign-in through its code.
    if (savedDomain().ok()) return reconnect(ctx);
    connector::Status failed;
    failed.State = connector::kStateFailed;
    failed.Code = "cloudflare_login_interrupted";
    failed.Mode = "domain";
    begin(failed);
  }
  return base::OK();
}

Error Tunnel::Stop() {
  base::MutexLock lock(mu_);
  stop();
  return base::OK();
}

// Takes the steps of stop() itself because it must know whether the run ended in time. The mode
// and hostname are kept with "enabled" false, the token is deleted and a saved domain tunnel
// stays. A failure is remembered while the remaining steps go on.
Error Tunnel::Disable() {
  base::MutexLock lock(mu_);
  bool ended = true;
  if (done_) {
    cancel_.Cancel();
    ended = done_->WaitFor(kRunStopWait);
    done_.reset();
  }
  // No setup runs any more: no sign-in certificate may stay behind.
  if (ended) forgetCert();
  Error remembered;
  const std::string settings = base::JoinPath(cfg_.Dir, "settings.json");
  // Without this check, disabling a tunnel that was not set up would create a settings file, and
  // Saved would then report one.
  if (std::filesystem::exists(settings)) {
    const saved s = readSettings(cfg_.Dir);
    if (Error err = saveSettings(false, s.mode, s.hostname)) remembered = err;
  }
  if (::unlink(base::JoinPath(cfg_.Dir, "token").c_str()) != 0 && errno != ENOENT) {
    remembered = Coded("cloudflare_save_failed");
  }
  begin(idle());
  return remembered;
}

Result<connector::Forgot> Tunnel::Forget() {
  base::MutexLock lock(mu_);
  // A run still in progress is refused, since its files would be deleted under it. A run that has
  // ended by itself does not stand in the way.
  if (done_ && !done_->HasBeenNotified()) return connector::ErrConnectionEnabled;
  // Noted before Revoke deletes the files, as the answer depends on what was there.
  const bool named = std::filesystem::exists(base::JoinPath(cfg_.Dir, "token")) ||
                     std::filesystem::exists(base::JoinPath(cfg_.Dir, "domain"));
  const bool anything = named || std::filesystem::exists(base::JoinPath(cfg_.Dir, "settings.json")) ||
                        std::filesystem::exists(base::JoinPath(cfg_.Dir, "home"));
  forgetCert();
  if (Error err = Revoke(cfg_.Dir)) return err;
  begin(idle());
  connector::Forgot forgot;
  if (anything) forgot.Removed.push_back("Cloudflare's settings, token and tunnel credentials on this NAS");
  if (named) {
    forgot.ListedElsewhere.push_back(
        "the named tunnel and its DNS record in the Cloudflare dashboard (deleting them there needs a new sign-in)");
  }
  return forgot;
}

// "home" alone does not count here, though Forget does report it as something removed.
bool Tunnel::Saved() const {
  for (const char* name : {"token", "domain", "settings.json"}) {
    if (::access(base::JoinPath(cfg_.Dir, name).c_str(), F_OK) == 0) return true;
  }
  return false;
}

Result<Tunnel::launched> Tunnel::launch(const std::string& path, const run& r, bool tcp) {
  Result<std::string> metrics = cfg_.MetricsAddr ? cfg_.MetricsAddr() : freeLoopback();
  if (!metrics.ok()) return Coded("cloudflare_start_failed");
  // A quick run's output is scanned for its address; a run with a known hostname gets a scanner
  // that finds nothing.
  auto scanner = std::make_shared<lines>(r.hostname.empty() ? std::function<std::string(const std::string&)>(
                                                                  quickHostnameFromOutput)
                                                            : nullptr);
  auto output = std::make_shared<connector::ClientOutput>();
  Command cmd;
  cmd.Path = path;
  // With tcp set, "tunnel --no-autoupdate --metrics ..." becomes "tunnel --no-autoupdate
  // --protocol http2 --metrics ...", because the flag is inserted after the first two words.
  cmd.Args = r.args(*metrics);
  // Over TCP: the tunnel's protocol is a flag of "tunnel" itself, before its command.
  if (tcp && cmd.Args.size() >= 2) cmd.Args.insert(cmd.Args.begin() + 2, {"--protocol", "http2"});
  cmd.Home = base::JoinPath(cfg_.Dir, "home");
  // The callback shares ownership of both objects, so they last as long as the process may still
  // write.
  cmd.Output = [scanner, output](std::string_view bytes) {
    scanner->Write(bytes);
    output->Write(bytes);
  };
  // Started without the request's context: the tunnel must outlive the call that asked for it. It
  // is ended through Stop instead.
  Result<std::shared_ptr<connector::Process>> process = launcher_->Start(base::Context::Background(), cmd);
  if (!process.ok()) return Coded("cloudflare_start_failed");
  return launched{*process, *metrics, scanner, output};
}

// The caller holds mu_, which guards cancel_ and done_. The task keeps its own reference to the
// notification, so it can still notify after stop() has given up waiting and reset done_.
void Tunnel::spawn(connector::Status status, std::function<void(const base::Context&, uint64_t)> body) {
  const uint64_t gen = begin(std::move(status));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = std::move(cancel);
  done_ = std::make_shared<base::Notification>();
  tasks_.Go([ctx = ctx, gen, body = std::move(body), done = done_] {
    body(ctx, gen);
    done->Notify();
  });
}

// The first launch happens before returning, so its failure reaches both the caller and the
// status. Later launches belong to supervise and show in the status alone.
Error Tunnel::serve(const base::Context&, const std::string& path, run r) {
  Result<launched> l = launch(path, r);
  if (!l.ok()) {
    connector::Status failed;
    failed.State = connector::kStateFailed;
    failed.Code = base::ErrorCode(l.error());
    failed.Mode = r.mode;
    failed.Hostname = r.hostname;
    begin(failed);
    return l.error();
  }
  connector::Status connecting;
  connecting.State = connector::kStateConnecting;
  connecting.Mode = r.mode;
  connecting.Hostname = r.hostname;
  connecting.KnownLimitation = r.limitation;
  spawn(std::move(connecting), [this, l = *l, r = std::move(r)](const base::Context& ctx, uint64_t gen) {
    supervise(ctx, gen, l, r);
  });
  return base::OK();
}

const std::vector<connector::OutputReason>& OutputReasons() {
  // Searched in each line, the first rule that matches naming it. The quick-tunnel service's
  // 429 reached some releases only as an answer they could not decode.
  static const std::vector<connector::OutputReason> kReasons = {
      {R"(Provided Tunnel token is not valid)", "invalid_cloudflare_token"},
      {R"(flag provided but not defined|Incorrect Usage)", "client_unsupported"},
      {R"((?i)unauthorized|invalid tunnel secret)", "token_rejected"},
      {R"(429 Too Many Requests|status code 429|error code: 1015|failed to unmarshal quick Tunnel)", "rate_limited"},
      {R"(lookup \S+ on \S+|no such host|server misbehaving)", "dns_unavailable"},
      {R"(failed to dial to edge with quic|no recent network activity)", "udp_blocked"},
      {R"(Error opening metrics server listener)", "cloudflare_start_failed"},
  };
  return kReasons;
}

// These codes end the run, as the same program and token would fail again. Others, such as
// "rate_limited" or "dns_unavailable", may pass and lead to a restart.
bool finalCode(const std::string& code) {
  return code == "invalid_cloudflare_token" || code == "client_unsupported" || code == "token_rejected" ||
         code == "binary_required";
}

// Returns true when the delay has passed and false when the run was cancelled meanwhile. The
// deadline in the status tells when the next start is due.
bool Tunnel::restartWait(const base::Context& ctx, uint64_t gen, const run& r, const std::string& code,
                         std::chrono::nanoseconds delay) {
  const base::Time next = base::SystemClock().Now().Add(delay);
  set(gen, [&r, &code, next](connector::Status& s) {
    s.State = connector::kStateConnecting;
    s.Phase = "restart-wait";
    s.Code = code;
    s.Deadline = next;
    s.Hostname = r.hostname;  // a quick tunnel gets a new name when it starts again
    s.Endpoints.clear();
  });
  return !ctx.Wait(std::chrono::duration_cast<base::Duration>(delay));
}

// Each round watches one child to its end and leaves a new one in l for the next round. It returns
// when the run is cancelled or has failed for good.
void Tunnel::supervise(const base::Context& ctx, uint64_t gen, launched l, run r) {
  connector::Backoff backoff(cfg_.Restart);
  bool tcp = false;  // kept for every later start of this run
  for (;;) {
    backoff.Started(base::SystemClock().Now());
    const ending e = watch(ctx, gen, l, r, tcp);
    // Lets go of the ended child, its scanner and its output before another is launched.
    l = launched{};
    // No status is set here: watch has already recorded a failure, and whoever cancels the run
    // replaces the status.
    if (e.how == ending::cancelled || e.how == ending::failed || ctx.Done()) return;
    if (e.how == ending::exited && finalCode(e.code)) {
      fail(gen, Coded(e.code));
      return;
    }
    if (e.how == ending::unregistered || (e.how == ending::exited && e.code == "udp_blocked")) {
      connector::Logf("cloudflare: no connection registered over QUIC; starting again over TCP (http2)");
      tcp = true;
    }
    if (e.how == ending::retarget) {
      connector::Logf("cloudflare: DSM moved to port {}; starting the tunnel again", e.port);
      Result<run> moved = r.retarget(e.port);
      if (!moved.ok()) {
        fail(gen, moved.error());
        return;
      }
      r = std::move(*moved);
    }
    std::string code = e.code;
    // Only a child that exited by itself waits before the first new start. A switch to TCP after
    // no registration, or a new port, starts at once. If that launch fails, the following attempts
    // wait too.
    bool wait = e.how == ending::exited;
    for (;;) {
      if (wait) {
        const std::chrono::nanoseconds delay = backoff.Exited(base::SystemClock().Now());
        connector::Logf("cloudflare: cloudflared ended ({}); starting it again in {} ms", code,
                        std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
        if (!restartWait(ctx, gen, r, code, delay)) return;
      }
      wait = true;
      // The program again: an update may have replaced it meanwhile.
      Result<std::string> path = cfg_.Cloudflared ? cfg_.Cloudflared(ctx) : Result<std::string>(connector::ErrBinaryRequired);
      Result<launched> next =
          path.ok() ? launch(*path, r, tcp)
                    : Result<launched>(base::Is(path.error(), connector::ErrClientUnsupported) ? path.error()
                                                                                              : connector::ErrBinaryRequired);
      // Cancelled during the launch: no watch has taken charge of the new child yet, so it has to
      // be stopped here.
      if (ctx.Done()) {
        if (next.ok()) (void)next->process->Stop();
        return;
      }
      if (next.ok()) {
        l = std::move(*next);
        break;
      }
      code = base::ErrorCode(next.error());
      if (finalCode(code)) {
        fail(gen, next.error());
        return;
      }
      // A failed launch counts as a start too, so the next delay is worked out from this moment.
      backoff.Started(base::SystemClock().Now());
    }
    set(gen, [&r](connector::Status& s) {
      s.State = connector::kStateConnecting;
      s.Phase.clear();
      s.Deadline = base::Time();
      s.Hostname = r.hostname;
      s.Endpoints.clear();
    });
  }
}

Tunnel::ending Tunnel::watch(const base::Context& ctx, uint64_t gen, const launched& l, const run& r, bool tcp) {
  const std::shared_ptr<connector::Process>& process = l.process;
  base::ScopeGuard stop_process([&process] { (void)process->Stop(); });
  const std::string& metrics = l.metrics;
  const std::shared_ptr<lines>& scanner = l.scanner;
  const auto address_limit = cfg_.AddressTimeout.count() > 0 ? cfg_.AddressTimeout : std::chrono::milliseconds(60000);
  const auto register_limit =
      cfg_.RegisterTimeout.count() > 0 ? cfg_.RegisterTimeout : std::chrono::milliseconds(30000);
  const auto poll = cfg_.Poll.count() > 0 ? cfg_.Poll : std::chrono::milliseconds(1000);
  const auto steady_poll = cfg_.SteadyPoll.count() > 0 ? cfg_.SteadyPoll : std::chrono::milliseconds(10000);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + address_limit;
  const int port = portOf(metrics);
  // Nothing the metrics address answers counts until the listener there is the child's own.
  bool trusted = false;
  bool registered = false;
  std::string host = r.hostname;
  for (;;) {
    if (!process->Alive()) {
      // Its last words may still be in the pipe: read to the end before they are judged.
      (void)process->Stop();
      std::string code = l.output->Reason(OutputReasons());
      if (code.empty()) code = "cloudflare_stopped";
      l.output->Flush("cloudflared");
      return {ending::exited, code, 0};
    }
    if (!trusted) {
      const std::optional<int> pid = process->Pid();
      trusted = pid && listenerOwnedBy(*pid, port);
    }
    if (host.empty()) {
      if (trusted) {
        if (std::optional<std::string> body = metricsGet(metrics, "/quicktunnel")) host = quickHostnameFromMetrics(*body);
      }
      if (host.empty()) host = scanner->found();
      if (host.empty() && std::chrono::steady_clock::now() >= deadline) {
        l.output->Flush("cloudflared");
        fail(gen, Coded("cloudflare_quick_address_unavailable"));
        return {ending::failed, "", 0};
      }
    }
    // "/ready" answers 200 once a connection to the edge is registered.
    const bool up = trusted && metricsGet(metrics, "/ready").has_value();
    registered = registered || up;
    if (!registered && !tcp && std::chrono::steady_clock::now() - started >= register_limit) {
      l.output->Flush("cloudflared");
      return {ending::unregistered, "udp_blocked", 0};
    }
    if (const int moved = dsm_port_.load(); r.retarget && moved > 0 && moved != r.port) {
      return {ending::retarget, "", moved};
    }
    const bool ready = up && !host.empty();
    const int local_port = r.port;
    set(gen, [&host, ready, local_port, tcp](connector::Status& s) {
      s.Hostname = host;
      s.State = ready ? connector::kStateConnected : connector::kStateConnecting;
      s.Phase.clear();
      s.Deadline = base::Time();
      s.Code = tcp ? "udp_blocked" : "";
      s.Endpoints.clear();
      if (ready) s.Endpoints.push_back({"https://" + host, true, local_port});
    });
    // Connected, the metrics are read at the steady pace; an exit ends the wait at once.
    base::WorkDone();
    process->AwaitExit(ctx, ready ? steady_poll : poll);
    if (ctx.Done()) return {ending::cancelled, "", 0};
  }
}

}  // namespace cloudflare
