/*
 * Checks a request's settings and passes them on to the Cloudflare tunnel, refusing port mappings
 * because this provider serves DSM alone.
 */
#include "provider/cloudflare_runtime.h"

#include "provider/checks.h"

namespace provider {

namespace {
const base::Error ErrDSMOnly = base::NewError("cloudflare serves DSM only");
}  // namespace

base::Error CloudflareTunnel::AcceptMappings(const std::vector<PortMapping>& mappings) {
  return mappings.empty() ? base::OK() : ErrDSMOnly;
}

std::vector<Field> CloudflareTunnel::Schema() const {
  return {{"mode", "choice", true, false},
          {"subdomain", "text", false, false},
          {"token", "text", false, true},
          {"hostname", "text", false, false}};
}

base::Error CloudflareTunnel::Validate(const Settings& settings) { return ValidateCloudflare(settings); }

connector::StatusResult CloudflareTunnel::Start(const base::Context& ctx, const Settings& settings) {
  if (base::Error err = Validate(settings)) return {tunnel_.Status(), err};
  // Kept in its own variable so that Status is read after the attempt; inside the braces below,
  // Status would be evaluated first and describe the state before it.
  const base::Error err = tunnel_.Start(ctx, settings.Mode, settings.Subdomain, settings.Token, settings.Hostname);
  return {tunnel_.Status(), err};
}

}  // namespace provider
