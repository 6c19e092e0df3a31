// The server side of the control socket: every route except those under "/binaries/".
// The returned handler may serve many requests at once; it relies on the controller's locking.
// Its one lock of its own guards the last status answer and is never held while the
// controller is called. `controller` must outlive the handler.
#pragma once

#include <functional>

#include "connector/controller.h"
#include "httpd/server.h"

namespace connector {

// Byte limits of the strictly read bodies.
inline constexpr size_t kConnectBodyLimit = 65537;
inline constexpr size_t kSelectorBodyLimit = 4097;
inline constexpr size_t kNetworkBodyLimit = 1025;

// The network test as "/network" reaches it: the last report (`refresh` false), or the report
// after a run was started or joined (true). It answers at once, never waiting for a run.
using NetworkTest = std::function<base::json::OrderedValue(bool refresh)>;

// `shutdown` asks the daemon to end; it is called after a successful "/shutdown" answer was
// written. Without `network`, "/network" answers "network test unavailable".
httpd::Handler Handler(Controller& controller, std::function<void()> shutdown, NetworkTest network = nullptr);

}  // namespace connector
