/*
 * Drives one provider at a time and records the choice in a private file. persist() writes that
 * file before it changes saved_, so memory never runs ahead of the disk. Connect refuses a bad
 * request before it changes anything, then stores the old choice as off, stops it, stores the new
 * one as off, starts it and only then stores it as on. status() also leaves a copy in view_, from
 * which Status() answers while a long operation holds mu_.
 */
#include "provider/selection.h"

#include <algorithm>

#include "base/fd.h"
#include "base/file.h"
#include "connector/private_file.h"
#include "provider/errors.h"

namespace provider {

using base::Error;
using connector::StatusResult;

const Error ErrSettingsUnavailable = base::NewError("provider settings unavailable");
const Error ErrInvalidSettings = base::NewError("invalid provider settings");

namespace {

bool pendingState(const std::string& state) {
  return state == connector::kStateNeedsLogin || state == connector::kStateNeedsMachineAuth ||
         state == connector::kStateConnecting;
}

// Encodes a copy with its token cleared, so two settings can be compared as text. persist() drops
// the token from what it saves, so a direct comparison with a request that carries one would
// differ.
std::string withoutToken(const Settings& s) {
  Settings copy = s;
  copy.Token.clear();
  return json::Encode(copy);
}

}  // namespace

// Registers each id of providerOrder with null first, so hasRuntime() has to test the values, not
// the size. If two runtimes share an id, the later one wins.
Selection::Selection(std::string dir, const std::vector<Runtime*>& runtimes) : dir_(std::move(dir)) {
  for (const char* id : providerOrder) registry_[id] = nullptr;
  for (Runtime* rt : runtimes) {
    if (rt != nullptr) registry_[rt->ID()] = rt;
  }
}

// Gives null both for an unknown id and for a known one without a runtime, so callers need one
// check. It takes no lock because the map does not change after construction.
Runtime* Selection::runtime(const std::string& id) const {
  const auto it = registry_.find(id);
  return it == registry_.end() ? nullptr : it->second;
}

base::Result<selectionState> readGate(const std::string& path) {
  base::Result<std::string> data = connector::ReadPrivate(path);
  if (!data.ok()) return data.error();
  selectionState state;
  const bool known = [&] {
    if (json::Decode(*data, state, json::Mode::kStrict)) return false;
    return std::any_of(std::begin(providerOrder), std::end(providerOrder),
                       [&](const char* id) { return state.Provider == id; });
  }();
  // Missing settings are accepted. The token test is here because persist() never writes one.
  if (!known || (state.Settings && !state.Settings->Token.empty())) return ErrInvalidSettings;
  return state;
}

Error Selection::persistState(const selectionState& state) {
  base::MutexLock lock(mu_);
  return persist(state.Provider, state.Enabled, state.Settings, state.PortBindings);
}

// Changes memory only: the file, failed_ and generation_ stay as they are.
void Selection::adopt(const selectionState& state) {
  base::MutexLock lock(mu_);
  saved_ = state;
}

void Selection::markFailed() {
  base::MutexLock lock(mu_);
  failed_ = true;
}

bool Selection::hasRuntime() const {
  return std::any_of(registry_.begin(), registry_.end(), [](const auto& entry) { return entry.second != nullptr; });
}

bool Selection::hasPortSource() {
  base::MutexLock lock(mu_);
  return ports_ != nullptr;
}

base::Result<std::vector<ResolvedPort>> Selection::resolveNow(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  return resolvePorts(ctx);
}

void Selection::setProvider(const std::string& id) {
  base::MutexLock lock(mu_);
  saved_.Provider = id;
  // Takes vmu_ inside mu_, the declared order. Updating view_ too lets a Status() that cannot get
  // mu_ show the new name.
  base::MutexLock shown(vmu_);
  view_.provider = id;
}

selectionState Selection::saved() {
  base::MutexLock lock(mu_);
  return saved_;
}

Error Selection::persist(const std::string& provider, bool enabled, const std::optional<Settings>& settings,
                         const std::optional<Bindings>& bindings) {
  // Builds a full copy first because callers pass references to saved_'s own members, which the
  // assignment below overwrites.
  selectionState next;
  next.Provider = provider;
  next.Enabled = enabled;
  if (settings) {
    next.Settings = *settings;
    next.Settings->Token.clear();
  }
  next.PortBindings = bindings;
  if (connector::WritePrivate(base::JoinPath(dir_, "provider.json"), json::Encode(next))) {
    return ErrSettingsUnavailable;
  }
  // Reached only after a successful write; on failure saved_ still holds the previous choice.
  saved_ = std::move(next);
  return base::OK();
}

StatusResult Selection::Connect(const base::Context& ctx, const connector::Request& request) {
  base::MutexLock lock(mu_);
  const std::string id = connector::ConnectProvider(request);
  Runtime* rt = runtime(id);

  // Fields that belong to another provider, or no runtime.
  if ((request.ServiceIDs && id != kIPv6) || (id != kCloudflare && (!request.Mode.empty() || !request.Subdomain.empty())) ||
      rt == nullptr || (id != kTailscale && (!request.LoginServer.empty() || !request.LoginOrigin.empty())) ||
      (id != kNetBird &&
       (!request.ManagementURL.empty() || request.ConfirmManagementPolicy || !request.LoginOrigins.empty()))) {
    return {status(), ErrUnavailable};
  }
  // This local copy is what gets checked, started and saved; for IPv6, bindPorts fills its
  // Mappings further down.
  Settings settings = Settings(request);
  // Public exposure needs the administrator's confirmation.
  if (id != kNetBird) {
    // Tailscale counts as exposed only with Funnel on, the other providers that get here always
    // do.
    const bool exposed = id == kTailscale ? settings.Funnel : true;
    if (exposed && !settings.ConfirmExposure) return {status(), ErrExposureConfirmation};
  }
  // IPv6 exposes trusted service ports only.
  if (id == kIPv6 && ports_ == nullptr) return {status(), ErrUnavailable};
  // A Tailscale attempt that waits for its login goes on untouched.
  if (id == kTailscale && settings.Token.empty() && saved_.Enabled && saved_.Provider == id && saved_.Settings &&
      withoutToken(settings) == withoutToken(*saved_.Settings) && pendingState(rt->Status().State) &&
      !rt->StalledLogin()) {
    // A request with a token, changed settings or a stalled login does not end here and goes on to
    // the steps below.
    return {status(), base::OK()};
  }
  // The runtime's own rules, before anything changes.
  if (id == kTailscale || id == kNetBird) {
    // IPv6 waits for the second Validate, since its mapping list is still to be filled by
    // bindPorts.
    if (Error err = rt->Validate(settings)) return {status(), err};
  }
  // An attempt already under way with these settings is left alone.
  if (rt->ReuseAttempt(settings)) return {status(), base::OK()};
  if (Error err = rt->Preflight(ctx)) return {status(), err};
  // Service ports become public bindings.
  std::optional<Bindings> bindings;
  // Without a port source a Tailscale selection is saved with absent bindings, which differs from
  // an empty set.
  if (ports_ != nullptr && (id == kTailscale || id == kIPv6)) {
    base::Result<Bindings> bound = bindPorts(ctx, id, settings);
    if (!bound.ok()) return {status(), bound.error()};
    bindings = std::move(*bound);
  }
  if (Error err = rt->AcceptMappings(settings.Mappings)) return {status(), err};
  // The settings as they will start, mappings included.
  if (Error err = rt->Validate(settings)) return {status(), err};
  if (Error err = rt->PreflightSettings(ctx, settings)) return {status(), err};
  // The old choice is written as not enabled before anything is stopped or started.
  if (Error err = persist(saved_.Provider, false, saved_.Settings, saved_.PortBindings)) return {status(), err};
  // The old provider can be the same one as the new. If it does not stop, the new one is not
  // started, and the old choice stays saved as off.
  if (Runtime* old = runtime(saved_.Provider)) {
    if (Error err = old->StopForRestart()) {
      failed_ = true;
      return {status(), err};
    }
  }
  // From here on this is a new run: earlier port applications no longer hold.
  ++generation_;
  ++port_epoch_;
  // Saved as off until the start has succeeded: after a crash in between, Restore finds Enabled
  // false and starts nothing.
  if (Error err = persist(id, false, settings, bindings)) return {status(), err};
  failed_ = false;
  port_blocked_ = false;
  // The runtime gets the token; the files never do.
  if (Error err = rt->Start(ctx, settings).error) {
    failed_ = true;
    (void)rt->StopForRestart();
    // The new provider and its settings stay saved as off, so the status can still show them.
    return {status(), err};
  }
  // Enabled only once the start succeeded.
  if (Error err = persist(id, true, settings, bindings)) {
    // The file still says off here, so the runtime is stopped to match it.
    failed_ = true;
    (void)rt->StopForRestart();
    return {status(), err};
  }
  return {status(), base::OK()};
}

Error Selection::Restore(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  base::Result<std::string> data = connector::ReadPrivate(base::JoinPath(dir_, "provider.json"));
  if (!data.ok()) {
    // No file means nothing was ever saved: saved_ keeps its current provider, and this is no
    // failure.
    if (base::IsNotExist(data.error())) return base::OK();
    failed_ = true;
    return ErrInvalidSettings;
  }
  selectionState state;
  // Unlike readGate, this needs a runtime for the provider, not just a known id.
  if (json::Decode(*data, state, json::Mode::kStrict) || runtime(state.Provider) == nullptr ||
      (state.Settings && !state.Settings->Token.empty())) {
    failed_ = true;
    return ErrInvalidSettings;
  }
  saved_ = std::move(state);
  if (!saved_.Enabled) return base::OK();
  ++port_epoch_;
  Runtime* rt = runtime(saved_.Provider);
  Error err;
  // With a port source the mappings are worked out again from the saved bindings, as the services
  // may have changed since.
  if (ports_ != nullptr && (saved_.Provider == kTailscale || saved_.Provider == kIPv6)) {
    err = restorePorts(ctx, rt);
  } else {
    err = rt->Restore(ctx);
  }
  // A failed restore leaves Enabled true in the file, so a later Restore tries again.
  failed_ = static_cast<bool>(err);
  return err;
}

StatusResult Selection::Disconnect() {
  base::MutexLock lock(mu_);
  std::optional<Settings> kept;
  {
    // Disconnect has no context of its own, so the port lookup gets at most three seconds; if it
    // fails, the saved settings are kept as they are.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
    kept = keptSettings(ctx);
  }
  // Written before the runtime is disabled: even if Disable fails, a later Restore does not bring
  // the provider back.
  if (Error err = persist(saved_.Provider, false, kept, saved_.PortBindings)) return {status(), err};
  ++generation_;
  ++port_epoch_;
  if (Runtime* rt = runtime(saved_.Provider)) {
    if (Error err = rt->Disable()) {
      failed_ = true;
      return {status(), err};
    }
    if (saved_.Settings) {
      // saved_ already holds the settings persisted above, so the runtime keeps the same mapping
      // list as the file.
      if (Error err = rt->KeepMappings(saved_.Settings->Mappings)) return {status(), err};
    }
  }
  failed_ = false;
  port_blocked_ = false;
  return {status(), base::OK()};
}

StatusResult Selection::Forget(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  Runtime* rt = runtime(saved_.Provider);
  if (rt == nullptr || !rt->HasForget()) return {status(), ErrUnavailable};
  // Only a provider that is down: a failed one is disconnected first, which ends what it left.
  if (saved_.Enabled || failed_ || rt->Status().State != connector::kStateDisconnected) {
    return {status(), ErrConnectionEnabled};
  }
  // The selection's own record of the provider goes first: what the runtime then removes
  // can never come back from it.
  if (Error err = persist(saved_.Provider, false, std::nullopt, std::nullopt)) return {status(), err};
  // The saved settings are already gone if this fails, but the provider name stays, so a repeated
  // call finds the same runtime.
  base::Result<connector::Forgot> forgot = rt->Forget(ctx);
  connector::Status s = status();
  if (!forgot.ok()) return {s, forgot.error()};
  s.Forgot = *forgot;
  return {s, base::OK()};
}

Error Selection::Stop() {
  base::MutexLock lock(mu_);
  Runtime* rt = runtime(saved_.Provider);
  // The file and saved_.Enabled are left alone, so the next Restore starts the provider again.
  return rt ? rt->Stop() : base::OK();
}

connector::Status Selection::Status() {
  // An operation may hold the lock through client commands: the runtime then answers for
  // itself, with the selection as the last status saw it.
  if (mu_.TryLock()) {
    connector::Status s = status();
    mu_.Unlock();
    return s;
  }
  view v;
  {
    base::MutexLock lock(vmu_);
    // vmu_ is held just for the copy, not while shown() calls the runtime.
    v = view_;
  }
  return shown(v);
}

connector::Status Selection::status() {
  // The values follow the field order of view, so a field added or moved there must be matched
  // here. The empty braces are service_ids, filled below.
  view v{saved_.Provider, saved_.Settings, saved_.Enabled, failed_, {}, generation_};
  if (saved_.PortBindings) {
    for (const auto& [id, port] : *saved_.PortBindings) v.service_ids.push_back(id);
  }
  {
    base::MutexLock lock(vmu_);
    view_ = v;
  }
  return shown(v);
}

connector::Status Selection::shown(const view& v) const {
  connector::Status s;
  s.Provider = v.provider;
  s.State = connector::kStateDisconnected;
  // This replaces the whole status, including the defaults above, so the selection's own values
  // must be applied after it.
  if (Runtime* rt = runtime(v.provider)) s = rt->Status();
  // While the provider is off, its saved settings are shown; an empty saved hostname leaves the
  // runtime's value in place.
  if (v.settings && !v.enabled) {
    if (!v.settings->Hostname.empty()) s.Hostname = v.settings->Hostname;
    s.Mappings = v.settings->Mappings;
    s.FunnelRequested = v.settings->Funnel;
  }
  // Comes last so that a failure hides addresses the runtime may still report.
  if (v.failed) {
    s.State = connector::kStateFailed;
    s.ShareURL.clear();
    s.Endpoints.clear();
  }
  s.ServiceIDs = v.service_ids;
  std::sort(s.ServiceIDs.begin(), s.ServiceIDs.end());
  // Asks the runtime's files, never its lock.
  if (Runtime* rt = runtime(v.provider)) s.Saved = v.settings.has_value() || rt->Saved();
  // Adds both counters: a runtime at 2 and a selection at 3 show 5.
  s.Generation += v.generation;
  return s;
}

}  // namespace provider
