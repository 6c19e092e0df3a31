// Offline revocation: every provider switched off on disk while no daemon works on the data
// directory, so that none comes back at the next start. Not safe to run beside a daemon on
// the same directory; the caller holds the daemon lock.
#pragma once

#include <string>

#include "base/error.h"

namespace provider {

// In three stages, each stage's steps at once, a failed stage ending the revocation: every
// child selection file disabled; the connections marker and the old single-provider file
// (disabled, "cloudflare"); then the Tailscale, NetBird and IPv6 settings disabled and the
// Cloudflare state removed. Errors of one stage are joined one per line. Running it again
// after a failure completes it.
base::Error RevokeOffline(const std::string& dir);

}  // namespace provider
