// The provider package's error values, and `reason`. Immutable; safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace provider {

using base::Error;

extern const Error ErrUnavailable;           // "provider unavailable"
extern const Error ErrNotMappingOwner;       // "selected provider does not own port mappings"
extern const Error errDaemonExited;          // ErrUnavailable joined with "daemon exited"; matched by identity
extern const Error ErrConnectionEnabled;     // "connection_enabled"
extern const Error ErrExposureConfirmation;  // "administrator exposure confirmation required"
extern const Error ErrTailscaleStartFailed;  // "tailscale_start_failed"
extern const Error ErrTailscaleStopFailed;   // "tailscale_stop_failed"
extern const Error ErrNetBirdStartFailed;    // "netbird_start_failed"
extern const Error ErrNetBirdStopFailed;     // "netbird_stop_failed"

// "provider unavailable: <text>", which is ErrUnavailable.
Error reason(const std::string& text);

}  // namespace provider
