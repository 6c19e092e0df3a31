/*
 * Supplies the fallback behaviour of the optional operations: three return a default status or
 * result beside a fixed error, Restore reports success, and none looks at its arguments.
 */
#include "connector/controller.h"

#include "connector/errors.h"

namespace connector {

StatusResult Controller::DisconnectProvider(const std::string&) {
  return {connector::Status{}, ErrScopedDisconnectUnavailable};
}

StatusResult Controller::Forget(const base::Context&, const std::string&) { return {connector::Status{}, ErrForgetUnavailable}; }

base::Error Controller::Restore(const base::Context&) { return base::OK(); }

CheckOutcome Controller::Check(const base::Context&, const std::string&) {
  return {CheckResult{}, ErrChecksUnavailable};
}

}  // namespace connector
