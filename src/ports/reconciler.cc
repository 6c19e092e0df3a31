#include "ports/reconciler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/fd.h"
#include "provider/errors.h"

namespace ports {

using base::Error;
using base::Result;

const Error ErrNoApplier = base::NewError("port applier unavailable");
const Error ErrNotApplied = base::NewError("port mappings could not be applied");
const Error ErrIntegrationPending = base::NewError("provider mapping integration pending");

std::vector<Owner> Applier::Owners() { return {}; }

Error Applier::ApplyTo(const base::Context& ctx, const std::string&, const Plan& plan) { return Apply(ctx, plan); }

Error Reconciler::apply(const base::Context& ctx, const Plan& plan, Snapshot& snapshot) {
  if (Applier == nullptr) return ErrNoApplier;
  auto [apply_ctx, cancel] = base::WithTimeout(ctx, ApplyLimit);
  if (Error err = Applier->Apply(apply_ctx, plan)) return failed(err, snapshot);
  applied_ = plan;
  pending_ = false;
  return base::OK();
}

// Hands the owners whose run changed what they should publish, without an empty phase: what
// is applied, or, while no owner took part, the current plan (which a fresh connect published
// itself). An owner that publishes nothing now (it was disconnected) is no failure; whether
// any owner still takes part is then asked of all, so that "applied" is never shown for
// mappings that nobody publishes.
Error Reconciler::handOver(const base::Context& ctx, const std::vector<std::string>& owners, Snapshot& snapshot) {
  bool none_now = false;
  for (const std::string& owner : owners) {
    const Plan target = pending_ ? snapshot.Plan : applied_;
    Error err;
    {
      auto [apply_ctx, cancel] = base::WithTimeout(ctx, ApplyLimit);
      err = Applier->ApplyTo(apply_ctx, owner, target);
    }
    if (!err) {
      if (pending_) {
        applied_ = target;
        pending_ = false;
      }
    } else if (base::Is(err, ErrIntegrationPending)) {
      none_now = true;
    } else {
      return failed(err, snapshot);
    }
  }
  if (none_now && !pending_) return apply(ctx, applied_, snapshot);
  return base::OK();
}

// A failed application withdraws everything and starts again from a clean baseline. When no
// owner took the plan at all and the withdrawal went through, that withdrawal is the baseline:
// nothing is published, and an owner that connects before the next step keeps what its own
// connect published instead of being emptied by another baseline.
Error Reconciler::failed(const Error& err, Snapshot& snapshot) {
  const bool pending = base::Is(err, ErrIntegrationPending);
  snapshot.MappingState = pending ? kPendingProvider : kNeedsAttention;
  auto [revoke_ctx, cancel_revoke] = base::WithTimeout(base::Context::Background(), RevokeLimit);
  const bool revoked = !Applier->Revoke(revoke_ctx);
  if (!revoked) snapshot.MappingState = kCleanupRequired;
  started_ = pending && revoked;
  pending_ = started_;
  applied_ = Plan{};
  return pending ? ErrIntegrationPending : ErrNotApplied;
}

Reconciler::StepResult Reconciler::Step(const base::Context& ctx, std::chrono::steady_clock::time_point now) {
  // Owners whose run changed since the last step: what they published no longer holds.
  std::vector<std::string> changed;
  if (Applier != nullptr) {
    for (Owner& owner : Applier->Owners()) {
      std::string& known = owner_keys_[owner.ID];
      if (known != owner.Key) {
        known = std::move(owner.Key);
        changed.push_back(owner.ID);
      }
    }
  }
  Error result;
  Snapshot snap;
  if (Result<Snapshot> listed = Store.List(ctx, Detector); listed.ok()) {
    snap = std::move(*listed);
  } else {
    snap.Detection = kNeedsAttention;
    snap.MappingState = kNeedsAttention;
    result = listed.error();
  }
  // A new baseline publishes nothing, whichever owner changed.
  const bool baseline = !started_;
  if (baseline) {
    candidate_ = snap.Plan;
    since_ = now;
    if (Error err = apply(ctx, Plan{}, snap)) return {snap, err};
    started_ = true;
  }
  // Removals are never delayed.
  Plan kept;
  for (const Mapping& m : applied_.Mappings) {
    if (std::find(snap.Plan.Mappings.begin(), snap.Plan.Mappings.end(), m) != snap.Plan.Mappings.end()) {
      kept.Mappings.push_back(m);
    }
  }
  if (kept.Mappings.size() != applied_.Mappings.size()) {
    if (Error err = apply(ctx, kept, snap)) return {snap, err};
  }
  // Additions still wait for the debounce below, for every owner alike.
  if (!baseline && !changed.empty()) {
    if (Error err = handOver(ctx, changed, snap)) return {snap, err};
  }
  if (!(snap.Plan == candidate_)) {
    candidate_ = snap.Plan;
    since_ = now;
  }
  if (applied_ == snap.Plan && !pending_) {
    snap.MappingState = kApplied;
  } else if (applied_ == snap.Plan) {
    // No owner took the last plan: ask again whether one does now.
    if (Error err = apply(ctx, snap.Plan, snap)) return {snap, err};
    snap.MappingState = kApplied;
  } else {
    snap.MappingState = kDebouncing;
    if (now - since_ >= Debounce) {
      if (Error err = apply(ctx, snap.Plan, snap)) return {snap, err};
      snap.MappingState = kApplied;
    }
  }
  if (snap.Detection != "ready") snap.MappingState = kNeedsAttention;
  return {snap, result};
}

Error Reconciler::Run(const base::Context& ctx, std::chrono::milliseconds interval) {
  if (interval.count() <= 0) return ErrInvalid;
  auto report = [this](const StepResult& r) {
    if (OnStatus) OnStatus(r.snapshot, r.error);
  };
  report(Step(ctx, std::chrono::steady_clock::now()));
  auto next = std::chrono::steady_clock::now() + interval;
  while (!ctx.Wait(next - std::chrono::steady_clock::now())) {
    const auto tick = std::chrono::steady_clock::now();
    next = tick + interval;
    report(Step(ctx, tick));
  }
  if (Applier == nullptr) return ErrNoApplier;
  auto [revoke_ctx, cancel] = base::WithTimeout(base::Context::Background(), RevokeLimit);
  const Error err = Applier->Revoke(revoke_ctx);
  if (OnStatus) {
    Result<Snapshot> listed = Store.List(revoke_ctx, Detector);
    Snapshot s = listed.ok() ? *listed : Snapshot{};
    s.MappingState = err ? kCleanupRequired : kNeedsAttention;
    OnStatus(s, err);
  }
  return err;
}

std::string SelectingApplier::OwnershipKey() { return Selection ? Selection->PortEpoch() : "unavailable"; }

namespace {
Result<std::vector<provider::ResolvedPort>> resolvedList(const Plan& plan) {
  std::vector<provider::ResolvedPort> list;
  for (const Mapping& m : plan.Mappings) {
    if (m.TargetHost != "127.0.0.1") return ErrInvalid;
    list.push_back(provider::ResolvedPort{m.ID, connector::PortMapping{m.Port, m.Protocol, m.Port}});
  }
  return list;
}

Error pendingWhenNotOwner(const Error& err) {
  return base::Is(err, provider::ErrNotMappingOwner) ? ErrIntegrationPending : err;
}
}  // namespace

Error SelectingApplier::Apply(const base::Context& ctx, const Plan& plan) {
  if (Selection == nullptr) return ErrIntegrationPending;
  Result<std::vector<provider::ResolvedPort>> list = resolvedList(plan);
  if (!list.ok()) return list.error();
  return pendingWhenNotOwner(Selection->ReplacePorts(ctx, *list));
}

std::vector<Owner> SelectingApplier::Owners() {
  std::vector<Owner> owners;
  if (Selection == nullptr) return owners;
  for (const char* id : provider::providerOrder) owners.push_back({id, Selection->PortEpochFor(id)});
  return owners;
}

Error SelectingApplier::ApplyTo(const base::Context& ctx, const std::string& owner, const Plan& plan) {
  if (Selection == nullptr) return ErrIntegrationPending;
  Result<std::vector<provider::ResolvedPort>> list = resolvedList(plan);
  if (!list.ok()) return list.error();
  return pendingWhenNotOwner(Selection->ReplacePortsFor(ctx, owner, *list));
}

Error SelectingApplier::Revoke(const base::Context& ctx) {
  return Selection ? Selection->WithdrawPorts(ctx) : base::OK();
}

Result<Snapshot> ResolvedSource::ready(const base::Context& ctx) {
  Result<Snapshot> s = store_.List(ctx, detector_);
  if (!s.ok()) return s.error();
  if (s->Detection != "ready") return ErrNotDetected;
  return s;
}

Result<std::vector<connector::PortMapping>> ResolvedSource::RuntimeMappings(const base::Context& ctx) {
  Result<Snapshot> s = ready(ctx);
  if (!s.ok()) return s.error();
  std::vector<connector::PortMapping> out;
  for (const Mapping& m : s->Plan.Mappings) out.push_back({m.Port, m.Protocol, m.Port});
  return out;
}

Result<std::vector<ipv6::Port>> ResolvedSource::Ports(const base::Context& ctx) {
  Result<Snapshot> s = ready(ctx);
  if (!s.ok()) return s.error();
  std::vector<ipv6::Port> out;
  for (const Mapping& m : s->Plan.Mappings) out.push_back({m.Port, m.Protocol});
  return out;
}

Result<std::vector<provider::ResolvedPort>> ResolvedSource::ResolvePorts(const base::Context& ctx) {
  Result<Snapshot> s = ready(ctx);
  if (!s.ok()) return s.error();
  std::vector<provider::ResolvedPort> out;
  for (const Mapping& m : s->Plan.Mappings) out.push_back({m.ID, {m.Port, m.Protocol, m.Port}});
  return out;
}

Result<std::vector<provider::ResolvedPort>> ResolvedSource::KnownPorts(const base::Context& ctx) {
  Result<Snapshot> s = ready(ctx);
  if (!s.ok()) return s.error();
  std::vector<provider::ResolvedPort> out;
  for (const Entry& e : s->Entries) {
    if (e.Port) out.push_back({e.ID, {*e.Port, e.Protocol, *e.Port}});
  }
  return out;
}

}  // namespace ports
