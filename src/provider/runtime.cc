/*
 * Supplies the defaults of the optional operations, so that a runtime overrides only what it
 * supports. Checks pass, questions answer false, and operations that need real support return an
 * error.
 */
#include "provider/runtime.h"

#include "provider/errors.h"

namespace provider {

base::Error Runtime::Validate(const Settings&) { return base::OK(); }
bool Runtime::ReuseAttempt(const Settings&) { return false; }
base::Error Runtime::Preflight(const base::Context&) { return base::OK(); }
base::Error Runtime::PreflightSettings(const base::Context&, const Settings&) { return base::OK(); }
// Paired with Forget below: a runtime that overrides one must override both, since a selection
// asks here first.
bool Runtime::HasForget() const { return false; }
base::Result<connector::Forgot> Runtime::Forget(const base::Context&) { return ErrUnavailable; }
bool Runtime::Saved() const { return false; }

base::Error Runtime::ReplaceMappings(const base::Context&, const std::vector<PortMapping>&) {
  return ErrNotMappingOwner;
}
base::Error Runtime::RestoreWithMappings(const base::Context&, const std::vector<PortMapping>&) {
  return ErrNotMappingOwner;
}
bool Runtime::StalledLogin() { return false; }
base::Error Runtime::StopForRestart() { return Disable(); }
base::Error Runtime::KeepMappings(const std::vector<PortMapping>&) { return base::OK(); }

base::Result<std::vector<ResolvedPort>> PortSource::KnownPorts(const base::Context&) {
  // Failing keeps "cannot tell" distinct from an empty list, which would mean that no ports are
  // known.
  static const base::Error kUnknown = base::NewError("known ports unavailable");
  return kUnknown;
}

}  // namespace provider
