// The app's port, IPv6, external-settings and binary methods, each turning the errors of the
// layer below into the page's coded errors. Handlers are called once per request.
#pragma once

#include "app/entry/entry.h"

namespace appentry {

// The DSM port detector of `config`: its own, or the one reading DSM's settings file.
const ports::Detector& detectorOf(const Config& config);
// The port store in the data directory, whose observation counts while linkd holds the record
// lock on its "connect/daemon.lock" (asked without taking it; not running when it cannot be told).
ports::Store portStore(const Config& config);

// The page's error for a port-settings failure.
base::Error portError(const base::Error& err);

api::Handler binaryMethod(const Config& config, const std::string& action);
api::Handler ipv6Status(const Config& config);
// "network.status" (`refresh` false) and "network.refresh": the daemon's network test report;
// "network_test_unavailable" when the daemon does not answer.
api::Handler networkMethod(const Config& config, bool refresh);
api::Handler portsList(const Config& config);
api::Handler portsUpsert(const Config& config);
api::Handler portsDelete(const Config& config);
api::Handler portsDSMSet(const Config& config);
api::RequestHandler externalGet(const Config& config);

}  // namespace appentry
