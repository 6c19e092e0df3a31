/*
 * Rewrites the files under a data directory so that each provider reads as switched off, working
 * on disk alone. The steps of a stage are callables handed to `concurrently`, and an error returns
 * before the next stage begins, so runtime settings change only after the selection files are
 * written. Nothing is rolled back.
 */
#include "provider/revoke.h"

#include <functional>
#include <vector>

#include "base/file.h"
#include "cloudflare/tunnel.h"
#include "connector/private_file.h"
#include "provider/ipv6_runtime.h"
#include "provider/multi_selection.h"
#include "provider/netbird.h"
#include "provider/selection.h"
#include "provider/support.h"
#include "provider/tailscale.h"

namespace provider {

using base::Error;

namespace {

// A selection naming `id`, not enabled, without settings or bindings.
std::string disabledSelection(const std::string& id) {
  // The defaults supply the rest: for "ipv6" the text is
  // {"provider":"ipv6","enabled":false,"portBindings":null}.
  selectionState off;
  off.Provider = id;
  return json::Encode(off);
}

}  // namespace

Error RevokeOffline(const std::string& dir) {
  std::vector<std::function<Error()>> children;
  for (const char* id : providerOrder) {
    // `id` is copied because the loop moves on before the callable runs; `dir` outlives them all.
    children.push_back([&dir, id]() -> Error {
      const std::string child = base::JoinPath(base::JoinPath(dir, "connections"), id);
      // The write needs this directory; a failure here skips only this child's file.
      if (Error err = base::MakePrivateDir(child)) return err;
      return connector::WritePrivate(base::JoinPath(child, "provider.json"), disabledSelection(id));
    });
  }
  if (Error err = concurrently(children)) return err;

  if (Error err = concurrently({
          [&dir] { return connector::WritePrivate(base::JoinPath(dir, "connections.json"), kConnectionsMarker); },
          [&dir] { return connector::WritePrivate(base::JoinPath(dir, "provider.json"), disabledSelection(kCloudflare)); },
      })) {
    return err;
  }

  // Runtimes made only to rewrite their own files: no driver, no port source, never started.
  return concurrently({
      [&dir] { return Tailscale(base::JoinPath(dir, "tailscale"), nullptr).Disable(); },
      [&dir] { return cloudflare::Revoke(base::JoinPath(dir, "cloudflare")); },
      [&dir] { return NetBird(base::JoinPath(dir, "netbird"), nullptr).Disable(); },
      [&dir] { return IPv6Runtime(dir).Disable(); },
  });
}

}  // namespace provider
