// The port reconciler's observation: recorded by linkd, overlaid on every listing.
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/file.h"
#include "ports/store.h"

namespace ports {

using base::Error;
using base::Result;

namespace {
constexpr const char* kObservationFile = "ports-observation.json";
}  // namespace

// The path is captured by value, so the returned check can outlive the caller's string. A failed
// lock probe counts as not running.
Liveness LockHolderRuns(std::string lock_path) {
  return [lock_path = std::move(lock_path)] {
    Result<bool> held = base::RecordLockHeld(lock_path);
    return held.ok() && *held;
  };
}

void overlayObservation(const std::string& dir, Snapshot& snapshot, const Liveness& alive) {
  Result<std::string> data = readOwnerFile(base::JoinPath(dir, kObservationFile));
  // Only a missing file keeps the state the snapshot already has; any other read error falls
  // through and ends as needs attention.
  if (!data.ok() && base::IsNotExist(data.error())) return;
  Observation obs;
  // The daemon writes the file only when what it observes changes: its age tells nothing, but
  // a daemon that no longer runs observes nothing any more.
  const bool valid = data.ok() && !json::Decode(*data, obs, json::Mode::kStrict) && obs.Schema == 1 &&
                     isMappingState(obs.State) && alive && alive();
  // An empty `alive` is tested before it is called and counts as a daemon that does not run.
  if (!valid) {
    snapshot.MappingState = kNeedsAttention;
  } else if (obs.Revision != snapshot.Revision || !(obs.Plan == snapshot.Plan)) {
    // The plan is compared as well because DSM's ports can change it while the settings revision
    // stays the same.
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
  // Equal or out-of-range ports count as not detected: 5000 and 5001 pass, 5000 and 5000 give 0, 0
  // and false. Failed detection does not fail the listing.
  const bool ok = p.ok() && p->HTTP >= 1 && p->HTTP <= 65535 && p->HTTPS >= 1 && p->HTTPS <= 65535 && p->HTTP != p->HTTPS;
  Snapshot s = snapshot(*settings, ok ? p->HTTP : 0, ok ? p->HTTPS : 0, ok);
  overlayObservation(Dir, s, Alive);
  return s;
}

// `written` tells a saved observation from a skipped one, since both return OK.
Error Store::RecordObservation(const base::Context& ctx, const Snapshot& snapshot, bool* written) const {
  if (written != nullptr) *written = false;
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
  if (written != nullptr) *written = true;
  return base::OK();
}

Error Store::ForgetObservation() const {
  const std::string path = base::JoinPath(Dir, kObservationFile);
  // A file that is already gone counts as success, so repeated calls are harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysError("remove " + path, errno);
  return base::OK();
}

// Compares state, revision and plan with the last one written; a change in the entries alone
// writes nothing.
Error ObservationRecorder::Record(const base::Context& ctx, const Snapshot& snapshot) {
  if (recorded_ && snapshot.MappingState == state_ && snapshot.Revision == revision_ && snapshot.Plan == plan_) {
    return base::OK();
  }
  bool written = false;
  if (Error err = store_.RecordObservation(ctx, snapshot, &written)) return err;
  // Remembered only after a real write: a snapshot skipped as stale or failed is tried again on
  // the next call.
  if (written) {
    recorded_ = true;
    state_ = snapshot.MappingState;
    revision_ = snapshot.Revision;
    plan_ = snapshot.Plan;
  }
  return base::OK();
}

}  // namespace ports
