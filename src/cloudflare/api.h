// The two Cloudflare API requests a named-domain setup makes, with the API token of the sign-in
// certificate: the zone's name and whether a DNS name is used. Stateless between calls; safe
// from any thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "cloudflare/domain_files.h"

namespace cloudflare {

inline constexpr const char* kAPIBase = "https://api.cloudflare.com/client/v4";

// An answer of the API as it came: its HTTP status and body.
struct apiAnswer {
  long status = 0;
  std::string body;
};

// What ZoneName and NameInUse make of an answer: "cloudflare_permission_denied" on 401 or 403,
// "cloudflare_api_failed" for anything but a 200 with "success" true and a "result" of the
// expected form.
base::Result<std::string> zoneNameOf(const apiAnswer& answer, const cert& c);
base::Result<bool> nameInUseOf(const apiAnswer& answer);

class API {
 public:
  std::string Base;      // the API base URL; kAPIBase when empty
  std::string CABundle;  // the authorities trusted for it; the system's when empty

  // The name of the certificate's zone, which must belong to its account and be a domain name.
  // "cloudflare_permission_denied" on 401 or 403, "cloudflare_api_failed" for any other wrong
  // answer, the context's error when it ended.
  base::Result<std::string> ZoneName(const base::Context& ctx, const cert& c) const;
  // Whether the zone has any DNS record named `name`.
  base::Result<bool> NameInUse(const base::Context& ctx, const cert& c, const std::string& name) const;
};

}  // namespace cloudflare
