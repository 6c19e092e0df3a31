// The port reconciler: runs inside linkd and keeps the providers' published mappings in step
// with the port settings. Each step computes the plan, withdraws at once what is no longer
// planned, publishes additions after the plan has been stable for the debounce interval, and
// its observation is recorded in "ports-observation.json" for the app. Also the applier that
// hands plans to the provider selection, and the resolved port source the selection and IPv6
// read. A Reconciler is used by the one task that runs it; it has no lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "ipv6/inspect.h"
#include "ports/store.h"
#include "provider/runtime.h"

namespace ports {

extern const base::Error ErrNoApplier;            // "port applier unavailable"
extern const base::Error ErrNotApplied;           // "port mappings could not be applied"
extern const base::Error ErrIntegrationPending;   // "provider mapping integration pending"

// The reconciler's record in "ports-observation.json".
struct Observation {
  int Schema = 1;
  base::Time CheckedAt;
  std::string State;
  uint64_t Revision = 0;
  ports::Plan Plan;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("schema", self.Schema, json::kAlways);
    field("checkedAt", self.CheckedAt, json::kAlways);
    field("state", self.State, json::kAlways);
    field("revision", self.Revision, json::kAlways);
    field("plan", self.Plan, json::kAlways);
  }
};

// Replaces the computed mapping state of `snapshot` with the daemon's last observation.
void overlayObservation(const std::string& dir, Snapshot& snapshot, const base::Clock& clock);

class Applier {
 public:
  virtual ~Applier() = default;
  virtual base::Error Apply(const base::Context& ctx, const Plan& plan) = 0;
  virtual base::Error Revoke(const base::Context& ctx) = 0;
};
// Optional: a key that changes whenever the owner of the published mappings changes.
class OwnershipKeyed {
 public:
  virtual ~OwnershipKeyed() = default;
  virtual std::string OwnershipKey() = 0;
};

// What SelectingApplier needs of the provider selection.
class MappingSelection {
 public:
  virtual ~MappingSelection() = default;
  virtual std::string PortEpoch() = 0;
  virtual base::Error ReplacePorts(const base::Context& ctx, const std::vector<provider::ResolvedPort>& ports) = 0;
  virtual base::Error WithdrawPorts(const base::Context& ctx) = 0;
};

class SelectingApplier final : public Applier, public OwnershipKeyed {
 public:
  explicit SelectingApplier(MappingSelection* selection) : Selection(selection) {}
  MappingSelection* Selection;
  std::string OwnershipKey() override;
  base::Error Apply(const base::Context& ctx, const Plan& plan) override;
  base::Error Revoke(const base::Context& ctx) override;
};

// The trusted port source: the enabled, conflict-free services of the current settings.
class ResolvedSource final : public provider::PortSource, public provider::KnownPortSource, public ipv6::PortSource {
 public:
  ResolvedSource(Store store, const Detector* detector) : store_(std::move(store)), detector_(detector) {}
  base::Result<std::vector<connector::PortMapping>> RuntimeMappings(const base::Context& ctx);
  base::Result<std::vector<ipv6::Port>> Ports(const base::Context& ctx) override;
  base::Result<std::vector<provider::ResolvedPort>> ResolvePorts(const base::Context& ctx) override;
  base::Result<std::vector<provider::ResolvedPort>> KnownPorts(const base::Context& ctx) override;

 private:
  base::Result<Snapshot> ready(const base::Context& ctx);
  Store store_;
  const Detector* detector_;
};

class Reconciler {
 public:
  Reconciler(ports::Store store, const ports::Detector* detector, ports::Applier* applier)
      : Store(std::move(store)), Detector(detector), Applier(applier) {}

  ports::Store Store;
  const ports::Detector* Detector;
  ports::Applier* Applier;
  std::chrono::milliseconds Debounce{250};
  std::chrono::milliseconds ApplyLimit{20000};
  std::chrono::milliseconds RevokeLimit{3000};
  std::function<void(const Snapshot&, const base::Error&)> OnStatus;

  struct StepResult {
    Snapshot snapshot;
    base::Error error;
  };
  // One reconciliation at `now`.
  StepResult Step(const base::Context& ctx, std::chrono::steady_clock::time_point now);
  // Steps at once and then every `interval` until `ctx` ends; then withdraws everything.
  base::Error Run(const base::Context& ctx, std::chrono::milliseconds interval);

 private:
  base::Error apply(const base::Context& ctx, const Plan& plan, Snapshot& snapshot);

  std::string ownerKey_;
  bool started_ = false;
  Plan applied_;
  Plan candidate_;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace ports
