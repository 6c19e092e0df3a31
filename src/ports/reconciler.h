// The port reconciler: runs inside linkd and keeps the providers' published mappings in step
// with the port settings. Each step computes the plan, withdraws at once what is no longer
// planned, publishes additions after the plan has been stable for the debounce interval, hands
// a provider whose run changed what the others publish, and its observation is recorded in
// "ports-observation.json" for the app. Also the applier that
// hands plans to the provider selection, and the resolved port source the selection and IPv6
// read. A Reconciler is used by the one task that runs it; it has no lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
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

// One publisher of mappings and the key of its current run: the key changes whenever what
// it published earlier no longer holds (it was restarted, connected or disconnected).
struct Owner {
  std::string ID;
  std::string Key;
};

// Publishes plans through the providers.
class Applier {
 public:
  virtual ~Applier() = default;
  // Publishes exactly `plan` through every owner.
  virtual base::Error Apply(const base::Context& ctx, const Plan& plan) = 0;
  // Withdraws everything.
  virtual base::Error Revoke(const base::Context& ctx) = 0;
  // The owners with their keys. Default: none, so no owner change is ever seen.
  virtual std::vector<Owner> Owners();
  // Publishes `plan` through `owner` alone; ErrIntegrationPending when that owner publishes
  // no mappings. Default: Apply.
  virtual base::Error ApplyTo(const base::Context& ctx, const std::string& owner, const Plan& plan);
};

// What SelectingApplier needs of the provider selection.
class MappingSelection {
 public:
  virtual ~MappingSelection() = default;
  virtual std::string PortEpoch() = 0;
  virtual base::Error ReplacePorts(const base::Context& ctx, const std::vector<provider::ResolvedPort>& ports) = 0;
  virtual base::Error WithdrawPorts(const base::Context& ctx) = 0;
  virtual std::string PortEpochFor(const std::string& provider) = 0;
  virtual base::Error ReplacePortsFor(const base::Context& ctx, const std::string& provider,
                                      const std::vector<provider::ResolvedPort>& ports) = 0;
};

// The applier over the provider selection: every provider is an owner keyed by its port epoch.
class SelectingApplier final : public Applier {
 public:
  explicit SelectingApplier(MappingSelection* selection) : Selection(selection) {}
  MappingSelection* Selection;
  // The selection's joined epoch, or "unavailable" without a selection.
  std::string OwnershipKey();
  base::Error Apply(const base::Context& ctx, const Plan& plan) override;
  base::Error Revoke(const base::Context& ctx) override;
  std::vector<Owner> Owners() override;
  base::Error ApplyTo(const base::Context& ctx, const std::string& owner, const Plan& plan) override;
};

// The trusted port source: the enabled, conflict-free services of the current settings.
class ResolvedSource final : public provider::PortSource, public ipv6::PortSource {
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
  base::Error handOver(const base::Context& ctx, const std::vector<std::string>& owners, Snapshot& snapshot);
  base::Error failed(const base::Error& err, Snapshot& snapshot);

  std::map<std::string, std::string> owner_keys_;
  bool started_ = false;
  bool pending_ = false;  // the baseline is a withdrawal that no owner took part in
  Plan applied_;
  Plan candidate_;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace ports
