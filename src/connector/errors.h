// The coded errors of the connection daemon, shared by linkd and app. Coded errors match by
// code (base::Is), whatever their message. Immutable; safe from any thread.
#pragma once

#include "base/error.h"

namespace connector {

using base::Coded;
using base::CodedError;
using base::Error;
using base::ErrorCode;

extern const Error ErrConnectBusy;      // "connect_busy"
extern const Error ErrDisconnectBusy;   // "disconnect_busy"
extern const Error ErrConnectCanceled;  // "connect_canceled"
extern const Error ErrCheckTimeout;     // "check_timeout"
extern const Error ErrNotConnected;     // "not_connected"
extern const Error ErrCheckFailed;      // "check_failed"
extern const Error ErrBinaryRequired;   // "binary_required"
// The installed client program is older than the arguments this package passes need:
// "client_unsupported", matched by code.
extern const Error ErrClientUnsupported;
// A Forget of a provider that is not disconnected; the same code as the selection's.
extern const Error ErrConnectionEnabled;  // "connection_enabled"

// Plain errors for a controller that lacks an optional capability.
extern const Error ErrScopedDisconnectUnavailable;  // "scoped disconnect unavailable"
extern const Error ErrForgetUnavailable;            // "forgetting services unavailable"
extern const Error ErrChecksUnavailable;            // "connection checks unavailable"

}  // namespace connector
