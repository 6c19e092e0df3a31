// The app's five connection methods: the real providers through linkd's control socket, after
// the checks the app can make itself, and the demonstration provider kept in the data
// directory. "mutation.lock" orders connect, disconnect and forget across app processes.
// Handlers are called once per request.
#pragma once

#include "app/entry/entry.h"

namespace appentry {

// The page's error for a failure of the daemon or its records: a coded error anywhere in the
// chain keeps its code and text; anything else is "provider_unavailable" "connector or
// connection settings unavailable".
base::Error connectorError(const base::Error& err);

api::Handler connectionStatus(const Config& config);
api::Handler connectionConnect(const Config& config);
api::Handler connectionDisconnect(const Config& config);
api::Handler connectionForget(const Config& config);
api::Handler connectionCheck(const Config& config);

}  // namespace appentry
