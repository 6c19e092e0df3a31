// The port reconciler's observation: recorded by linkd, overlaid on every listing.
#include "base/fd.h"
#include "base/file.h"
#include "ports/store.h"

namespace ports {

using base::Error;
using base::Result;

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
  if (settings->Revision != snapshot.Revision) return base::OK();  // stale at once: nothing to record
  Observation obs;
  obs.CheckedAt = base::SystemClock().Now();
  obs.State = snapshot.MappingState;
  obs.Revision = snapshot.Revision;
  obs.Plan = snapshot.Plan;
  if (atomicSave(base::JoinPath(Dir, kObservationFile), json::Encode(obs))) return ErrUnavailable;
  return base::OK();
}

}  // namespace ports
