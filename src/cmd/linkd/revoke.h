// linkd's revoke action: this NAS logged out of every provider that keeps an identity, then
// every provider's access removed on disk, with no daemon working on the data directory while
// it happens. Runs on the main thread of its own process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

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
  std::chrono::milliseconds sign_out{15000};           // for every provider's logout, in all
};

// Holding "daemon.lock" (a running daemon is first disconnected, shut down and waited for),
// removes a leftover control socket, logs this NAS out of every provider (signOutEverywhere),
// revokes every provider offline and clears the app's demo connection. Where the NAS stays
// listed is printed on standard output, one line each, for the uninstall's message; that is
// not a failure. The lock is released on every way out; when it never comes free nothing is
// touched.
base::Error RevokeAction(const Paths& paths, const RevokeTiming& timing = {}, const Build& build = {});

// Every provider that keeps an identity here forgets it: Tailscale and NetBird start their
// installed client on it to log this NAS out, all at once and within `limit` in all (a
// provider without its programs, or without a network, fails at once); Cloudflare's files go.
// Returns where this NAS stays listed, as "<provider place> (<why>)". The caller holds the
// daemon lock.
std::vector<std::string> signOutEverywhere(const Paths& paths, const Build& build, std::chrono::milliseconds limit);

// Asks the daemon at `socket` to disconnect every provider until none is still stopping,
// within the disconnect limit.
base::Error disconnectAndWait(const base::Context& ctx, const std::string& socket, const RevokeTiming& timing);

// A missing file is fine; a unix socket is removed; anything else there is refused.
base::Error removeAbandonedSocket(const std::string& path);

}  // namespace linkd
