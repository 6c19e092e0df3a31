// Publishing DSM through a Cloudflare Tunnel: Tunnel runs the official `cloudflared` as an owned
// child ("quick": a temporary address; "token": a tunnel from the Cloudflare dashboard;
// "domain": a tunnel it sets up itself on the administrator's own domain), finds
// the public address, decides readiness from cloudflared's local metrics server and keeps one
// status, which only the current run may change. A run heals itself: cloudflared that exits is
// started again after a back-off (unless it was refused for good), over TCP when it registers
// no connection, and on DSM's new port when DSM moved; meanwhile the reason read from its
// output is the status's code. `mu` serialises the operations; `smu` guards the status and is
// never held while waiting, so Status answers during any operation.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/notification.h"
#include "base/result.h"
#include "base/task_group.h"
#include "cloudflare/api.h"
#include "cloudflare/domain_files.h"
#include "cloudflare/launcher.h"
#include "cloudflare/names.h"
#include "connector/client_output.h"
#include "connector/records.h"
#include "connector/restart.h"

namespace cloudflare {

// Removes the tunnel's token, named-domain files, home and settings (offline revocation).
base::Error Revoke(const std::string& dir);

// Whether the TCP socket listening on 127.0.0.1:`port` is one of the open sockets of process
// `pid` (from /proc). A port another account took is never taken for the child's.
bool listenerOwnedBy(int pid, int port);

// Collects output lines and keeps the first value `find` makes of one; lines beyond 4,096
// bytes are dropped whole. Safe from any thread.
class lines {
 public:
  explicit lines(std::function<std::string(const std::string&)> find) : find_(std::move(find)) {}
  void Write(std::string_view bytes) EXCLUDES(mu_);
  std::string found() const EXCLUDES(mu_);

 private:
  const std::function<std::string(const std::string&)> find_;
  mutable base::Mutex mu_;
  std::string part_ GUARDED_BY(mu_);
  bool long_ GUARDED_BY(mu_) = false;
  std::string value_ GUARDED_BY(mu_);
};

struct Config {
  std::string Dir;
  std::function<base::Result<std::string>(const base::Context&)> Cloudflared;
  std::function<base::Result<int>(const base::Context&)> DSMPort;
  cloudflare::Launcher* Launcher = nullptr;                     // ExecLauncher when unset
  cloudflare::API API;                                          // the named-domain setup's API
  std::function<base::Result<std::string>()> MetricsAddr;       // freeLoopback when unset
  std::chrono::milliseconds LoginTimeout{0};                    // 600 s when not positive
  std::chrono::milliseconds AddressTimeout{0};                  // 60 s when not positive
  std::chrono::milliseconds Poll{0};                            // 1 s when not positive
  // How often a connected tunnel's metrics are read (its exit is seen at once): 10 s when not
  // positive.
  std::chrono::milliseconds SteadyPoll{0};
  connector::RestartPolicy Restart;  // when cloudflared is started again after it exited
  // A run that registered no connection with the edge by then is started again over TCP
  // ("--protocol http2"): UDP is blocked on the way. 30 s when not positive.
  std::chrono::milliseconds RegisterTimeout{0};
};

// What cloudflared's last lines say went wrong, by code (the newest matching line counts).
const std::vector<connector::OutputReason>& OutputReasons();
// Whether a run that ended with `code` cannot heal by starting it again.
bool finalCode(const std::string& code);

class Tunnel {
 public:
  explicit Tunnel(Config cfg);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  base::Error Start(const base::Context& ctx, const std::string& mode, const std::string& subdomain,
                    const std::string& token, const std::string& hostname);
  base::Error Quick(const base::Context& ctx) EXCLUDES(mu_);
  base::Error Token(const base::Context& ctx, const std::string& token, const std::string& hostname) EXCLUDES(mu_);
  base::Error Domain(const base::Context& ctx, const std::string& subdomain) EXCLUDES(mu_);
  base::Error Restore(const base::Context& ctx) EXCLUDES(mu_);
  base::Error Stop() EXCLUDES(mu_);
  base::Error Disable() EXCLUDES(mu_);
  // Removes everything the tunnel saved here (token, named-domain credentials, home, settings)
  // once it is disabled. A named tunnel and its DNS record stay in the Cloudflare account:
  // removing them needs a new sign-in, and the answer says so.
  base::Result<connector::Forgot> Forget() EXCLUDES(mu_);
  // Whether a token, a named domain or settings are saved. Reads the directory only.
  bool Saved() const;
  connector::Status Status() const EXCLUDES(smu_);
  // DSM's HTTP port as the port reconciler detected it in its last step (0: not detected). A
  // running quick or domain tunnel that serves another port starts again on this one. Cheap;
  // never waits.
  void DSMPortSeen(int port) { dsm_port_.store(port); }

 private:
  struct run {
    std::string mode;
    std::string hostname;
    std::string limitation;
    int port = 0;
    std::function<std::vector<std::string>(const std::string&)> args;
    // The same run serving DSM at another port; empty when the run does not follow DSM.
    std::function<base::Result<run>(int port)> retarget;
  };
  struct prepared {
    std::string path;
    int port = 0;
  };
  struct launched {
    std::shared_ptr<connector::Process> process;
    std::string metrics;
    std::shared_ptr<lines> scanner;
    std::shared_ptr<connector::ClientOutput> output;  // the last lines, redacted
  };
  // How one watched run ended.
  struct ending {
    enum kind { cancelled, failed, exited, unregistered, retarget } how = cancelled;
    std::string code;  // exited: what the output says, or "cloudflare_stopped"
    int port = 0;      // retarget: DSM's new port
  };

  uint64_t begin(connector::Status status) EXCLUDES(smu_);
  void set(uint64_t gen, const std::function<void(connector::Status&)>& change) EXCLUDES(smu_);
  void fail(uint64_t gen, const base::Error& err) EXCLUDES(smu_);
  connector::Status idle() const;
  void stop() REQUIRES(mu_);
  base::Result<prepared> prepare(const base::Context& ctx) const;
  // Removes the sign-in certificate (it holds an account-wide API token).
  void forgetCert() const;
  base::Error saveSettings(bool enabled, const std::string& mode, const std::string& hostname) const;
  base::Result<launched> launch(const std::string& path, const run& r, bool tcp = false);
  void spawn(connector::Status status, std::function<void(const base::Context&, uint64_t)> body) REQUIRES(mu_);
  base::Error serve(const base::Context& ctx, const std::string& path, run r) REQUIRES(mu_);
  static run quickRun(int port);
  base::Error quick(const base::Context& ctx, const prepared& p) REQUIRES(mu_);
  base::Error tokenRun(const base::Context& ctx, const prepared& p, const std::string& hostname) REQUIRES(mu_);
  ending watch(const base::Context& ctx, uint64_t gen, const launched& l, const run& r, bool tcp);
  // Watches a launched run and starts it again, with back-off after an exit, over TCP when
  // it never registered, on DSM's new port when that moved, until cancelled or a failure
  // that waiting cannot heal.
  void supervise(const base::Context& ctx, uint64_t gen, launched l, run r);
  // Shows the wait before the next start; false when cancelled during it.
  bool restartWait(const base::Context& ctx, uint64_t gen, const run& r, const std::string& code,
                   std::chrono::nanoseconds delay);

  // The named domain (domain.cc).
  std::string domainDir() const;
  base::Result<savedTunnel> savedDomain() const;
  base::Error reconnect(const base::Context& ctx) REQUIRES(mu_);
  void setUpAndRun(const base::Context& ctx, uint64_t gen, const prepared& p, const std::string& subdomain);
  base::Result<savedTunnel> setUp(const base::Context& ctx, uint64_t gen, const std::string& program,
                                  const std::string& subdomain);
  base::Error signIn(const base::Context& ctx, uint64_t gen, const std::string& program);
  base::Result<credentials> create(const base::Context& ctx, const std::string& program, const std::string& cert_path,
                                   const std::string& subdomain, const std::string& account_id);
  base::Result<run> domainRun(const std::string& hostname, const std::string& tunnel_id, int port) const;

  const Config cfg_;
  ExecLauncher exec_;
  Launcher* const launcher_;

  base::Mutex mu_ ACQUIRED_BEFORE(smu_);
  base::CancelHandle cancel_ GUARDED_BY(mu_);
  std::shared_ptr<base::Notification> done_ GUARDED_BY(mu_);
  base::TaskGroup tasks_;

  std::atomic<int> dsm_port_{0};

  mutable base::Mutex smu_;
  uint64_t gen_ GUARDED_BY(smu_) = 0;
  connector::Status status_ GUARDED_BY(smu_);
};

}  // namespace cloudflare
