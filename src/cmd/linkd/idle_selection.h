// The provider selection of a daemon that has no provider runtime wired in: nothing can be enabled,
// the combined status is "disconnected", and a connect is refused. Stateless, so safe from
// any thread and every stop is repeatable.
#pragma once

#include "cmd/linkd/managed_selection.h"
#include "connector/records.h"

namespace linkd {

extern const base::Error ErrProviderUnavailable;  // "provider unavailable"

class idleSelection final : public connector::Controller {
 public:
  connector::StatusResult Connect(const base::Context&, const connector::Request&) override {
    return {Status(), ErrProviderUnavailable};
  }
  connector::StatusResult Disconnect() override { return {Status(), base::Error()}; }
  connector::Status Status() override {
    connector::Status s;
    s.Provider = connector::kProviderMultiple;
    s.State = connector::kStateDisconnected;
    return s;
  }
  base::Error Stop() override { return base::Error(); }
};

}  // namespace linkd
