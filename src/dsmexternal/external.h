// DSM's external-access settings, read through DSM's own web API with the caller's session.
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace dsmexternal {

namespace json = base::json;

struct External {
  std::string Hostname;
  std::optional<int64_t> HTTPPort;
  std::optional<int64_t> HTTPSPort;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("hostname", self.Hostname, json::kAlways);
    field("http_port", self.HTTPPort, json::kAlways);
    field("https_port", self.HTTPSPort, json::kAlways);
  }
};

extern const base::Error ErrReadUnavailable;  // "DSM read unavailable"

// GET base + "/webapi/entry.cgi?SynoToken=…&api=SYNO.Core.Web.DSM.External&method=get&version=1"
// with the session's "Cookie" and "X-SYNO-TOKEN", within 5 s, no redirect followed, at most
// 65,536 bytes; the answer's "data" when "success" is true. Any failure is ErrReadUnavailable.
base::Result<External> ReadExternal(const base::Context& ctx, const std::string& base, const std::string& cookie,
                                    const std::string& token);

}  // namespace dsmexternal
