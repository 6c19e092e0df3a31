// The demonstration provider "fake": a connection the app simulates itself, with a fixed share
// address on a reserved example host, so an administrator can try the page without any
// network provider. Holds no state; safe from any thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "provider/runtime.h"

namespace provider {

// The demo's share address: a reserved example host that never resolves.
inline constexpr const char* kDemoShareURL = "https://share.example.invalid/share/example";
// The one token that connects, and the one that plays an unavailable provider.
inline constexpr const char* kDemoToken = "trial-linkup";
inline constexpr const char* kDemoUnavailableToken = "test-nope";

extern const base::Error ErrInvalidDemoToken;  // "invalid demo token"

class Fake {
 public:
  std::string ID() const { return "fake"; }

  // A connected record at kDemoShareURL for kDemoToken; ErrUnavailable for
  // kDemoUnavailableToken; ErrInvalidDemoToken for any other token. The context's error once
  // it has ended.
  base::Result<Connection> Connect(const base::Context& ctx, const std::string& token) const;

  // A connected record at kDemoShareURL when `record` is connected, else the empty record; the
  // context's error once it has ended.
  base::Result<Connection> Status(const base::Context& ctx, const Connection& record) const;

  // Nothing runs, so nothing stops.
  base::Error Disconnect(const base::Context& ctx) const { return ctx.Err(); }
};

}  // namespace provider
