/*
 * Defines the error values that the package returns and its callers match against. Those made with
 * Coded carry a code beside their text.
 */
#include "provider/errors.h"

namespace provider {

const Error ErrUnavailable = base::NewError("provider unavailable");
const Error ErrNotMappingOwner = base::NewError("selected provider does not own port mappings");
// Must stay below ErrUnavailable: globals in one source file are initialized in the order of their
// definitions, and this one copies from it.
const Error errDaemonExited = base::Join({ErrUnavailable, base::NewError("daemon exited")});
const Error ErrConnectionEnabled =
    base::Coded("connection_enabled", "disconnect before forgetting the saved services");
const Error ErrExposureConfirmation = base::NewError("administrator exposure confirmation required");
const Error ErrTailscaleStartFailed = base::Coded("tailscale_start_failed", "tailscale did not start");
const Error ErrTailscaleStopFailed = base::Coded("tailscale_stop_failed", "tailscale cleanup required");
const Error ErrNetBirdStartFailed = base::Coded("netbird_start_failed", "NetBird did not start");
const Error ErrNetBirdStopFailed = base::Coded("netbird_stop_failed", "NetBird cleanup required");

// Puts the detail after the shared text, as in "provider unavailable: timed out".
Error reason(const std::string& text) { return base::Errorf("{}: {}", ErrUnavailable, text); }

}  // namespace provider
