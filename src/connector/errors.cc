/*
 * Defines the error constants that the control socket's answers and their callers share. Those
 * built by Coded carry a short code, which the handler sends as "code" beside the message. Those
 * built by NewError have none, so a client sees only their text.
 */
#include "connector/errors.h"

namespace connector {

const Error ErrConnectBusy = Coded("connect_busy", "a connection is still starting; try again shortly");
const Error ErrDisconnectBusy = Coded("disconnect_busy", "a connection is still stopping; try again shortly");
const Error ErrConnectCanceled =
    Coded("connect_canceled", "the connection was canceled before it finished starting");
const Error ErrCheckTimeout = Coded("check_timeout", "the connection check did not answer in time");
const Error ErrNotConnected = Coded("not_connected", "the connection is not running");
const Error ErrCheckFailed = Coded("check_failed", "the connection check failed");
const Error ErrBinaryRequired =
    Coded("binary_required", "download verified connector binaries before connecting");
const Error ErrClientUnsupported = base::Coded("client_unsupported", "client program older than supported");
const Error ErrConnectionEnabled = Coded("connection_enabled", "disconnect before forgetting the saved services");


// The handler tests compare these texts byte for byte in the answers, so rewording one changes
// what clients receive.
const Error ErrScopedDisconnectUnavailable = base::NewError("scoped disconnect unavailable");
const Error ErrForgetUnavailable = base::NewError("forgetting services unavailable");
const Error ErrChecksUnavailable = base::NewError("connection checks unavailable");

}  // namespace connector
