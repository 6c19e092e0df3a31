// linkd's revoke action: every provider's access removed on disk, with no daemon working on
// the data directory while it happens. Runs on the main thread of its own process.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmd/linkd/linkd.h"

namespace linkd {

extern const base::Error ErrConnectionsDidNotStop;       // "connections did not stop"
extern const base::Error ErrUnexpectedControlSocket;     // "unexpected control socket"
extern const base::Error ErrDaemonLockHeld;              // "the daemon did not let go of its lock"

struct RevokeTiming {
  std::chrono::milliseconds disconnect_limit{180000};  // for the providers to stop
  std::chrono::milliseconds disconnect_pause{1000};    // between two disconnect requests
  Timing lock;                                          // waiting for the daemon's lock
};

// Holding "daemon.lock" (a running daemon is first disconnected, shut down and waited for),
// removes a leftover control socket, revokes every provider offline and clears the app's demo
// connection. The lock is released on every way out; when it never comes free nothing is
// touched.
base::Error RevokeAction(const Paths& paths, const RevokeTiming& timing = {});

// Asks the daemon at `socket` to disconnect every provider until none is still stopping,
// within the disconnect limit.
base::Error disconnectAndWait(const base::Context& ctx, const std::string& socket, const RevokeTiming& timing);

// A missing file is fine; a unix socket is removed; anything else there is refused.
base::Error removeAbandonedSocket(const std::string& path);

}  // namespace linkd
