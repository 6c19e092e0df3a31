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

namespace {
constexpr const char* kObservationFile = "ports-observation.json";

}  // namespace

void overlayObservation(const std::string& dir, Snapshot& snapshot, const base::Clock& clock) {
  Result<std::string> data = readOwnerFile(base::JoinPath(dir, kObservationFile));
  if (!data.ok() && base::IsNotExist(data.error())) return;
  Observation obs;
  const base::Time now = clock.Now();
  const bool valid = data.ok() && !json::Decode(*data, obs, json::Mode::kStrict) && obs.Schema == 1 &&
                     isMappingState(obs.State) && obs.CheckedAt >= now.Add(-std::chrono::seconds(15)) &&
                     obs.CheckedAt <= now.Add(std::chrono::seconds(1));
  if (!valid) {
    snapshot.MappingState = kNeedsAttention;
  } else if (obs.Revision != snapshot.Revision || !(obs.Plan == snapshot.Plan)) {
    snapshot.MappingState = kPendingProvider;
  } else {
    snapshot.MappingState = obs.State;
  }
}

Result<Snapshot> Store::List(const base::Context& ctx, const Detector* detector) const {
  if (Error err = ctx.Err()) return err;
  Result<Settings> settings = load();
  if (!settings.ok()) return settings.error();
  Result<DSMPorts> p = detector ? detector->Detect(ctx) : Result<DSMPorts>(ErrNotDetected);
  const bool ok = p.ok() && p->HTTP >= 1 && p->HTTP <= 65535 && p->HTTPS >= 1 && p->HTTPS <= 65535 && p->HTTP != p->HTTPS;
  Snapshot s = snapshot(*settings, ok ? p->HTTP : 0, ok ? p->HTTPS : 0, ok);
  overlayObservation(Dir, s, base::SystemClock());
  return s;
}

Error Store::RecordObservation(const base::Context& ctx, const Snapshot& snapshot) const {
  if (!isMappingState(snapshot.MappingState)) return ErrInvalid;
  if (Error err = ctx.Err()) return err;
  Result<Settings> settings = load();
  if (!settings.ok()) return settings.error();
  if (settings->Revision != snapshot.Revision) return Error();  // stale at once: nothing to record
  Observation obs;
  obs.CheckedAt = base::SystemClock().Now();
  obs.State = snapshot.MappingState;
  obs.Revision = snapshot.Revision;
  obs.Plan = snapshot.Plan;
  if (atomicSave(base::JoinPath(Dir, kObservationFile), json::Encode(obs))) return ErrUnavailable;
  return Error();
}

Error Reconciler::apply(const base::Context& ctx, const Plan& plan, Snapshot& snapshot) {
  if (Applier == nullptr) return ErrNoApplier;
  auto [apply_ctx, cancel] = base::WithTimeout(ctx, ApplyLimit);
  const Error err = Applier->Apply(apply_ctx, plan);
  cancel();
  if (!err) {
    applied_ = plan;
    return Error();
  }
  const bool pending = base::Is(err, ErrIntegrationPending);
  snapshot.MappingState = pending ? kPendingProvider : kNeedsAttention;
  auto [revoke_ctx, cancel_revoke] = base::WithTimeout(base::Context::Background(), RevokeLimit);
  if (Applier->Revoke(revoke_ctx)) snapshot.MappingState = kCleanupRequired;
  cancel_revoke();
  started_ = false;
  applied_ = Plan{};
  return pending ? ErrIntegrationPending : ErrNotApplied;
}

Reconciler::StepResult Reconciler::Step(const base::Context& ctx, std::chrono::steady_clock::time_point now) {
  if (auto* keyed = dynamic_cast<OwnershipKeyed*>(Applier)) {
    const std::string key = keyed->OwnershipKey();
    if (key != ownerKey_) {
      ownerKey_ = key;
      started_ = false;
      applied_ = Plan{};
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
  if (!started_) {
    if (Error err = apply(ctx, Plan{}, snap)) return {snap, err};
    started_ = true;
    candidate_ = snap.Plan;
    since_ = now;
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
  if (!(snap.Plan == candidate_)) {
    candidate_ = snap.Plan;
    since_ = now;
  }
  if (applied_ == snap.Plan) {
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
  cancel();
  return err;
}

std::string SelectingApplier::OwnershipKey() { return Selection ? Selection->PortEpoch() : "unavailable"; }

Error SelectingApplier::Apply(const base::Context& ctx, const Plan& plan) {
  if (Selection == nullptr) return ErrIntegrationPending;
  std::vector<provider::ResolvedPort> list;
  for (const Mapping& m : plan.Mappings) {
    if (m.TargetHost != "127.0.0.1") return ErrInvalid;
    list.push_back(provider::ResolvedPort{m.ID, connector::PortMapping{m.Port, m.Protocol, m.Port}});
  }
  const Error err = Selection->ReplacePorts(ctx, list);
  if (base::Is(err, provider::ErrNotMappingOwner)) return ErrIntegrationPending;
  return err;
}

Error SelectingApplier::Revoke(const base::Context& ctx) {
  return Selection ? Selection->WithdrawPorts(ctx) : Error();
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
