#include "cmd/linkd/revoke.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/connection/demo.h"
#include "base/fd.h"
#include "connector/client.h"
#include "provider/revoke.h"

namespace linkd {

using base::Error;

const Error ErrConnectionsDidNotStop = base::NewError("connections did not stop");
const Error ErrUnexpectedControlSocket = base::NewError("unexpected control socket");
const Error ErrDaemonLockHeld = base::NewError("the daemon did not let go of its lock");

Error disconnectAndWait(const base::Context& ctx, const std::string& socket, const RevokeTiming& timing) {
  auto [bounded, cancel] = base::WithTimeout(ctx, timing.disconnect_limit);
  const connector::Client client(socket);
  for (;;) {
    connector::StatusResult r = client.Call(bounded, "disconnect");
    // A request cut off by the overall limit is the limit running out, not a daemon failure.
    if (r.error) return bounded.Done() ? ErrConnectionsDidNotStop : r.error;
    if (!r.status.Stopping()) return base::OK();
    if (bounded.Wait(timing.disconnect_pause)) return ErrConnectionsDidNotStop;
  }
}

Error removeAbandonedSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::OK();
    return base::SysError("stat " + path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return ErrUnexpectedControlSocket;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysError("remove " + path, errno);
  return base::OK();
}

namespace {

// Takes "daemon.lock", waiting the lock timing's rounds for a daemon that is on its way out.
base::Result<base::UniqueFd> waitForLock(const Paths& paths, const Timing& timing) {
  for (int i = 0;; ++i) {
    base::Result<base::UniqueFd> lock = base::LockFile(paths.lock);
    if (lock.ok() || !base::Is(lock.error(), base::ErrLocked)) return lock;
    if (i >= timing.rounds) return ErrDaemonLockHeld;
    (void)base::SleepFor(base::Context::Background(), timing.pause);
  }
}

}  // namespace

Error RevokeAction(const Paths& paths, const RevokeTiming& timing) {
  base::Result<base::UniqueFd> lock = base::LockFile(paths.lock);
  if (!lock.ok()) {
    if (!base::Is(lock.error(), base::ErrLocked)) return lock.error();
    // A daemon holds the directory. Its providers go down through the daemon itself, then the
    // daemon ends, so nothing it still has in memory can write a provider back on afterwards.
    struct stat st {};
    if (::lstat(paths.socket.c_str(), &st) == 0) {
      if (Error err = disconnectAndWait(base::Context::Background(), paths.socket, timing)) return err;
      if (Error err = connector::Client(paths.socket).Call(base::Context::Background(), "shutdown").error) return err;
    } else if (errno != ENOENT) {
      return base::SysError("stat " + paths.socket, errno);
    }
    lock = waitForLock(paths, timing.lock);
    if (!lock.ok()) return lock.error();
  }
  if (Error err = removeAbandonedSocket(paths.socket)) return err;
  if (Error err = provider::RevokeOffline(paths.data)) return err;
  return appconn::RevokeLegacySimulation(paths.var);
}

}  // namespace linkd
