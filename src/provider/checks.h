// The checks the Tailscale, NetBird and Cloudflare runtimes make on a connect request's settings before
// anything changes: plain functions without the runtimes' process machinery, so the app can
// check a request before the daemon sees it. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "provider/netbird_login.h"
#include "provider/runtime.h"

namespace provider {

extern const base::Error ErrInvalidTailscaleSettings;  // "invalid tailscale settings"
extern const base::Error ErrPortsByPolicy;             // "NetBird ports are controlled by management policy"

// One to sixteen mappings of http or https local ports, each public port once.
base::Error acceptTailscaleMappings(const std::vector<PortMapping>& mappings);

// Checks Tailscale settings before anything changes.
base::Error ValidateTailscale(const Settings& settings);

// The management URL in its standard form (an empty one is NetBird's default, with port 443),
// or ErrUnavailable.
base::Result<std::string> netbirdManagementURL(const std::string& raw, const NetBirdCloud& cloud = netbirdCloud());

// Checks NetBird settings before anything changes.
base::Error ValidateNetBird(const Settings& settings, const NetBirdCloud& cloud = netbirdCloud());

// Checks Cloudflare tunnel settings before anything changes.
base::Error ValidateCloudflare(const Settings& settings);

}  // namespace provider
