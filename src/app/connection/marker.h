// Which world answers the connection methods, recorded in the marker "active-provider" of the
// data directory, and "mutation.lock", which orders the changing methods across every app
// process. Safe from any thread and any process.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace appconn {

// What the marker may say.
inline constexpr const char* kMarkerFake = "fake";
inline constexpr const char* kMarkerMultiple = "multiple";
inline constexpr const char* kMarkerUnknown = "unknown";

// "fake" when there is no marker; its content when that is exactly a provider id, "fake" or
// "multiple"; "unknown" for anything else or when it cannot be read.
std::string activeProvider(const std::string& dir);

// Writes `value` to the marker, owner-only.
base::Error writeMarker(const std::string& dir, const std::string& value);

// Runs `operation` holding "mutation.lock" (created 0600, never through a link, an exclusive
// whole-file lock waited for at most until `ctx` ends). "settings_unavailable" when the lock
// cannot be opened or taken; otherwise the operation's own error.
base::Error lockMutation(const base::Context& ctx, const std::string& dir, const std::function<base::Error()>& operation);

// The coded error every unreadable or unwritable package setting gives.
base::Error settingsUnavailable();

}  // namespace appconn
