// The binary side of Selection: switching a running provider to newly installed programs,
// and back to the previous ones when the new ones do not come up.
#include "connector/log.h"
#include "provider/errors.h"
#include "provider/selection.h"

namespace provider {

using base::Error;

namespace {
const Error ErrPortReconciliationRequired = base::NewError("port reconciliation required before binary update");
const Error ErrRecoveryFailed = base::NewError("binary selection recovery failed");
const Error ErrCleanupBefore = base::NewError("connector cleanup required before binary update");
const Error ErrCleanupAfter = base::NewError("connector cleanup required after binary update");
const Error ErrPreviousCouldNotRestart = base::NewError("previous connector version could not restart");
const Error ErrPreviousNotReady = base::NewError("previous connector version is not ready");
const Error ErrActivationFailed = base::NewError("binary activation failed; previous version restored");

bool switchable(const std::string& id) { return id == kTailscale || id == kCloudflare || id == kNetBird; }
}  // namespace

Error waitBinaryReady(const base::Context& ctx, Runtime& rt, bool login_pending, std::chrono::milliseconds poll) {
  for (;;) {
    const std::string state = rt.Status().State;
    if (state == connector::kStateConnected) return base::OK();
    if (state == connector::kStateNeedsLogin) return login_pending ? base::OK() : ErrUnavailable;
    if (state != connector::kStateUnknown && state != connector::kStateConnecting) return ErrUnavailable;
    if (Error err = ctx.Wait(poll)) return err;
  }
}

// Brings the provider back from its saved settings: through the port bindings for a provider
// that owns port mappings while a port source is set, else through the runtime's own restore.
Error Selection::restartForBinaries(const base::Context& ctx, Runtime* rt) {
  if (ports_ != nullptr && saved_.Provider == kTailscale) return restorePorts(ctx, rt);
  return rt->Restore(ctx);
}

Error Selection::UpdateBinaries(const base::Context& ctx, const std::string& id, const PrepareRefresh& prepare) {
  base::MutexLock lock(mu_);
  if (Error err = ctx.Err()) return err;
  if (port_blocked_) return ErrPortReconciliationRequired;
  Runtime* rt = runtime(id);
  if (!switchable(id) || rt == nullptr || !prepare) return ErrUnavailable;
  base::Result<BinaryRefresh> refresh = prepare();
  if (!refresh.ok()) return refresh.error();
  if (!refresh->Commit || !refresh->Rollback) return ErrUnavailable;

  // Not running here: the new programs only become the ones the next start uses.
  if (saved_.Provider != id || !saved_.Enabled) {
    const Error err = refresh->Commit();
    if (!err) return base::OK();
    if (refresh->Rollback()) return ErrRecoveryFailed;
    return err;
  }

  const selectionState remembered = saved_;
  const bool login_pending = rt->Status().State == connector::kStateNeedsLogin;
  // A crash during the switch leaves the provider off rather than half updated.
  if (Error err = persist(saved_.Provider, false, saved_.Settings, saved_.PortBindings)) return err;
  ++generation_;
  failed_ = true;
  if (rt->Stop()) return ErrCleanupBefore;

  // The remembered selection, enabled again, with the settings a restart through the port
  // bindings wrote.
  auto restored = [&]() REQUIRES(mu_) {
    selectionState next = remembered;
    next.Settings = saved_.Settings;
    return persist(next.Provider, next.Enabled, next.Settings, next.PortBindings);
  };

  Error err = refresh->Commit();
  if (!err) err = ctx.Err();
  if (!err) {
    auto [ready_ctx, cancel] = base::WithTimeout(ctx, binaryLimits.Ready);
    err = restartForBinaries(ready_ctx, rt);
    if (!err) err = waitBinaryReady(ready_ctx, *rt, login_pending, binaryLimits.Poll);
  }
  if (!err) err = restored();
  if (!err) {
    failed_ = false;
    return base::OK();
  }
  connector::Logf("{}: new programs not activated: {}", id, err);

  // Back to the previous programs.
  if (rt->Stop()) return ErrCleanupAfter;
  if (refresh->Rollback()) return ErrRecoveryFailed;
  if (Error ended = ctx.Err()) {
    if (Error persisted = restored()) return persisted;
    return ended;  // stopped until the next start restores it
  }
  {
    auto [back_ctx, cancel] = base::WithTimeout(base::Context::Background(), binaryLimits.Recovery);
    if (restartForBinaries(back_ctx, rt)) {
      (void)rt->Stop();  // it stays off either way
      return ErrPreviousCouldNotRestart;
    }
    if (waitBinaryReady(back_ctx, *rt, login_pending, binaryLimits.Poll)) {
      (void)rt->Stop();
      return ErrPreviousNotReady;
    }
  }
  if (Error persisted = restored()) {
    (void)rt->Stop();
    return persisted;
  }
  failed_ = false;
  return ErrActivationFailed;
}

}  // namespace provider
