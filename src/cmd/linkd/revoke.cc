/*
 * Tears down provider access in one pass under the daemon lock. RevokeAction takes the lock or,
 * when a daemon holds it, sends that daemon disconnect requests, then a shutdown, and polls until
 * the lock comes free. After that it clears the leftover socket, signs out of the saved providers
 * concurrently, and rewrites the state on disk. A failure up to the socket check ends the run
 * before any sign-out, while a failed sign-out is logged and the offline revocation still follows.
 */
#include "cmd/linkd/revoke.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <functional>
#include <utility>

#include "app/connection/demo.h"
#include "base/file.h"
#include "base/mutex.h"
#include "connector/log.h"
#include "base/fd.h"
#include "connector/client.h"
#include "binaries/adapter.h"
#include "cmd/linkd/programs.h"
#include "provider/cloudflare_runtime.h"
#include "provider/netbird.h"
#include "provider/revoke.h"
#include "provider/support.h"
#include "provider/tailscale.h"

namespace linkd {

using base::Error;

const Error ErrConnectionsDidNotStop = base::NewError("connections did not stop");
const Error ErrUnexpectedControlSocket = base::NewError("unexpected control socket");
const Error ErrDaemonLockHeld = base::NewError("the daemon did not let go of its lock");

// One deadline covers the requests and the pauses together. With the default 180000 ms limit and
// 1000 ms pause, that allows about 180 requests at most.
Error disconnectAndWait(const base::Context& ctx, const std::string& socket, const RevokeTiming& timing) {
  auto [bounded, cancel] = base::WithTimeout(ctx, timing.disconnect_limit);
  const connector::Client client(socket);
  for (;;) {
    connector::StatusResult r = client.Call(bounded, "disconnect");
    // A request cut off by the overall limit is the limit running out, not a daemon failure.
    if (r.error) return bounded.Done() ? ErrConnectionsDidNotStop : r.error;
    // Each answer to "disconnect" carries the status, so the repeated request is also the poll.
    if (!r.status.Stopping()) return base::OK();
    if (bounded.Wait(timing.disconnect_pause)) return ErrConnectionsDidNotStop;
  }
}

Error removeAbandonedSocket(const std::string& path) {
  struct stat st {};
  // lstat judges a symbolic link as itself, so a link to a socket is refused and not followed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::OK();
    return base::SysError("stat " + path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return ErrUnexpectedControlSocket;
  // ENOENT here means the socket went away after the lstat, which is the result wanted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysError("remove " + path, errno);
  return base::OK();
}

namespace {

// Takes "daemon.lock", waiting the lock timing's rounds for a daemon that is on its way out.
base::Result<base::UniqueFd> waitForLock(const Paths& paths, const Timing& timing) {
  // The round count is checked after an attempt, so 5 rounds give six attempts with five pauses
  // between them.
  for (int i = 0;; ++i) {
    base::Result<base::UniqueFd> lock = base::LockFile(paths.lock);
    // Errors other than a held lock return at once; only a held lock is worth waiting for.
    if (lock.ok() || !base::Is(lock.error(), base::ErrLocked)) return lock;
    if (i >= timing.rounds) return ErrDaemonLockHeld;
    (void)base::SleepFor(base::Context::Background(), timing.pause);
  }
}

}  // namespace

std::vector<std::string> signOutEverywhere(const Paths& paths, const Build& build, std::chrono::milliseconds limit) {
  binaries::RuntimeAdapter adapter(base::JoinPath(paths.var, "binaries"));
  // Each object here is handed a reference or pointer to an earlier one. Keep the declaration
  // order: destruction runs in reverse, so the runtimes go before their execs, and those before
  // programs and adapter.
  AdapterBinaries programs(adapter);
  provider::TailscaleExec tailscale_exec;
  tailscale_exec.Dir = base::JoinPath(paths.data, "tailscale");
  tailscale_exec.Binaries = &programs;
  tailscale_exec.Timings = build.tailscale;
  provider::Tailscale tailscale(tailscale_exec.Dir, &tailscale_exec);
  provider::NetBirdExec netbird_exec;
  netbird_exec.Dir = base::JoinPath(paths.data, "netbird");
  netbird_exec.Binaries = &programs;
  provider::NetBird netbird(netbird_exec.Dir, &netbird_exec);
  cloudflare::Config cloudflare_cfg;
  cloudflare_cfg.Dir = base::JoinPath(paths.data, "cloudflare");
  provider::CloudflareTunnel cloudflare(std::move(cloudflare_cfg));
  tailscale.SignOutLimit = limit;
  netbird.SignOutLimit = limit;

  std::pair<base::Context, base::CancelHandle> bounded = base::WithTimeout(base::Context::Background(), limit);
  const base::Context ctx = bounded.first;
  base::Mutex mu;
  std::vector<std::string> listed;
  std::vector<std::function<Error()>> steps;
  for (provider::Runtime* rt : std::initializer_list<provider::Runtime*>{&tailscale, &netbird, &cloudflare}) {
    // The steps capture mu, listed and ctx by reference, so they must all have ended before this
    // function returns.
    steps.push_back([rt, &mu, &listed, &ctx]() -> Error {
      if (!rt->Saved()) return base::OK();
      // The daemon is gone: whatever the files say, nothing runs, and the offline revocation
      // switches everything off after this.
      if (Error err = rt->Disable()) return err;
      // Forget runs outside the mutex, so one slow logout does not hold up the others; only the
      // append is guarded.
      base::Result<connector::Forgot> forgot = rt->Forget(ctx);
      if (!forgot.ok()) return forgot.error();
      base::MutexLock lock(mu);
      listed.insert(listed.end(), forgot->ListedElsewhere.begin(), forgot->ListedElsewhere.end());
      return base::OK();
    });
  }
  // A provider whose files could not go is revoked offline all the same.
  if (Error err = provider::concurrently(steps)) connector::Logf("revoke: {}", err);
  base::MutexLock lock(mu);
  return listed;
}

Error RevokeAction(const Paths& paths, const RevokeTiming& timing, const Build& build) {
  base::Result<base::UniqueFd> lock = base::LockFile(paths.lock);
  if (!lock.ok()) {
    if (!base::Is(lock.error(), base::ErrLocked)) return lock.error();
    // A daemon holds the directory. Its providers go down through the daemon itself, then the
    // daemon ends, so nothing it still has in memory can write a provider back on afterwards.
    struct stat st {};
    // Without a socket there is no one to ask, so a missing one goes straight to waiting for the
    // lock.
    if (::lstat(paths.socket.c_str(), &st) == 0) {
      if (Error err = disconnectAndWait(base::Context::Background(), paths.socket, timing)) return err;
      if (Error err = connector::Client(paths.socket).Call(base::Context::Background(), "shutdown").error) return err;
    } else if (errno != ENOENT) {
      return base::SysError("stat " + paths.socket, errno);
    }
    lock = waitForLock(paths, timing.lock);
    if (!lock.ok()) return lock.error();
  }
  // Checked before the sign-outs, so an unexpected file at the socket's path stops the run with
  // every identity still in place.
  if (Error err = removeAbandonedSocket(paths.socket)) return err;
  for (const std::string& place : signOutEverywhere(paths, build, timing.sign_out)) {
    const std::string line = "This NAS stays listed at " + place + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
  }
  if (Error err = provider::RevokeOffline(paths.data)) return err;
  // Comes last, so an unreadable demo state cannot keep the providers enabled.
  return appconn::RevokeLegacySimulation(paths.var);
}

}  // namespace linkd
