/*
 * Keeps the provider marker through the connector's private-file helpers and runs changes under
 * the mutation lock.
 */
#include "app/connection/marker.h"

#include "base/fd.h"
#include "base/file.h"
#include "connector/private_file.h"

namespace appconn {

namespace {

std::string markerPath(const std::string& dir) { return base::JoinPath(dir, "active-provider"); }

}  // namespace

base::Error settingsUnavailable() { return base::Coded("settings_unavailable", "package settings are unavailable"); }

// Only a missing marker means the demo; another read failure gives "unknown", so callers can
// refuse. The match is exact: "tailscale" with a trailing newline is also "unknown".
std::string activeProvider(const std::string& dir) {
  base::Result<std::string> text = connector::ReadPrivate(markerPath(dir));
  if (!text.ok()) return base::IsNotExist(text.error()) ? kMarkerFake : kMarkerUnknown;
  for (const char* known : {"cloudflare", "tailscale", "ipv6", "netbird", kMarkerFake, kMarkerMultiple}) {
    if (*text == known) return *text;
  }
  return kMarkerUnknown;
}

base::Error writeMarker(const std::string& dir, const std::string& value) {
  return connector::WritePrivate(markerPath(dir), value);
}

// The descriptor holds the lock until return, so it covers the whole operation.
base::Error lockMutation(const base::Context& ctx, const std::string& dir, const std::function<base::Error()>& operation) {
  base::Result<base::UniqueFd> lock = base::LockFileWait(ctx, base::JoinPath(dir, "mutation.lock"));
  if (!lock.ok()) return settingsUnavailable();
  return operation();
}

}  // namespace appconn
