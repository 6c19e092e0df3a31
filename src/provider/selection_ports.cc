// The port side of Selection: binding service ports to public ports and re-applying them.
#include <set>

#include "connector/log.h"
#include "provider/errors.h"
#include "provider/selection.h"

namespace provider {

using base::Error;
using base::Result;

namespace {
const Error ErrNoTrustedPorts = base::NewError("trusted resolved ports unavailable");
const Error ErrInvalidResolved = base::NewError("invalid resolved ports");
// Nothing enabled to publish yet: the page says where to enable it ("ports_required").
const Error ErrEnableFirst =
    base::Coded("ports_required", "enable the resolved local port before selecting its public binding");
const Error ErrNothingResolved = base::Coded("ports_required", "enable a resolved service port before connecting");
const Error ErrDuplicateBinding = base::NewError("duplicate binding");
const Error ErrIPv6ResolvedOnly = base::NewError("IPv6 accepts trusted resolved ports only");
const Error ErrSelectService = base::NewError("select a service");
const Error ErrInvalidServiceSelection = base::NewError("invalid service selection");
const Error ErrServiceGone = base::NewError("service no longer available");
const Error ErrPortsChanged = base::NewError("resolved ports changed before application");
const Error ErrCleanupRequired = base::NewError("port mapping cleanup required");
const Error ErrNoResolvedSettings = base::NewError("resolved provider settings unavailable");

// Limits an explicit service list only; a request without one may bind more.
constexpr size_t kMaxServices = 16;

// For these two, the saved mapping list is derived from the service bindings, so only they can
// have ports replaced or withdrawn.
bool ownsMappings(const std::string& provider) { return provider == kTailscale || provider == kIPv6; }
}  // namespace

// With the binding web = 8443 and a resolved http service web on 3000, Tailscale gets 3000
// published as 8443, while IPv6 keeps 3000 on both sides. A service without a binding is dropped
// for both. Other providers, and IPv6 with absent bindings, get the whole list.
std::vector<PortMapping> bindingFilter(const std::string& provider, const std::optional<Bindings>& bindings,
                                       const std::vector<ResolvedPort>& ports) {
  std::vector<PortMapping> out;
  for (const ResolvedPort& p : ports) {
    PortMapping m = p.Mapping;
    if (provider == kTailscale || (provider == kIPv6 && bindings)) {
      // Absent bindings give Tailscale nothing, because only a binding says which public port to
      // use.
      if (!bindings) continue;
      const auto it = bindings->find(p.ID);
      if (it == bindings->end()) continue;
      if (provider == kTailscale) {
        // Serve and funnel publish web services only; a service turned into plain TCP stays
        // out of Tailscale's plan instead of making the whole plan fail.
        if (m.Protocol != "http" && m.Protocol != "https") continue;
        m.PublicPort = it->second;
      }
    }
    out.push_back(m);
  }
  return out;
}

void Selection::SetPortSource(PortSource* source) {
  base::MutexLock lock(mu_);
  // Null turns the port side off: Connect then refuses IPv6, and Restore uses the runtime's own
  // restore.
  ports_ = source;
}

std::string Selection::PortEpoch() {
  base::MutexLock lock(mu_);
  // Connect, Restore and Disconnect raise the number, so a caller that kept the text can tell that
  // its earlier application no longer holds. With the counter at 4 and the provider on, it ends in
  // ":true:4".
  return saved_.Provider + ":" + (saved_.Enabled ? "true" : "false") + ":" + std::to_string(port_epoch_);
}

// Takes the source's list whole or not at all: one bad entry refuses everything.
Result<std::vector<ResolvedPort>> Selection::resolvePorts(const base::Context& ctx) {
  if (ports_ == nullptr) return ErrNoTrustedPorts;
  Result<std::vector<ResolvedPort>> resolved = ports_->ResolvePorts(ctx);
  if (!resolved.ok()) return resolved.error();
  std::set<std::string> ids;
  std::set<int> locals;
  for (const ResolvedPort& p : *resolved) {
    const PortMapping& m = p.Mapping;
    // The inserts double as duplicate tests. Local ports must be unique because bindPorts finds a
    // service by its port, and public must equal local because IPv6 publishes the entry unchanged:
    // local 8080 with public 80 is refused.
    if (p.ID.empty() || !ids.insert(p.ID).second || !locals.insert(m.LocalPort).second || m.LocalPort < 1 ||
        m.LocalPort > 65535 || m.PublicPort != m.LocalPort ||
        (m.Protocol != "http" && m.Protocol != "https" && m.Protocol != "tcp")) {
      return ErrInvalidResolved;
    }
  }
  // A list that arrives after the context ended is not used.
  if (Error err = ctx.Err()) return err;
  return resolved;
}

// Turns a request into bindings by service id. For Tailscale the requested mappings are matched to
// services and settings stay unchanged; for IPv6 the services themselves fill settings.Mappings.
// After an error that list may be partly filled, so the caller must drop it.
Result<Bindings> Selection::bindPorts(const base::Context& ctx, const std::string& id, Settings& settings) {
  Result<std::vector<ResolvedPort>> resolved = resolvePorts(ctx);
  if (!resolved.ok()) return resolved.error();
  Bindings bindings;
  if (id != kIPv6) {
    for (const PortMapping& wanted : settings.Mappings) {
      const ResolvedPort* match = nullptr;
      for (const ResolvedPort& p : *resolved) {
        // The protocol must match too: a request for https on 8080 does not bind a service that
        // resolves as http there.
        if (p.Mapping.LocalPort == wanted.LocalPort && p.Mapping.Protocol == wanted.Protocol) {
          match = &p;
          break;
        }
      }
      if (match == nullptr) return ErrEnableFirst;
      // A service has room for one public port, so a second mapping of the same local port is
      // refused rather than overwriting the first.
      if (bindings.count(match->ID) != 0) return ErrDuplicateBinding;
      bindings[match->ID] = wanted.PublicPort;
    }
    // No requested mappings give an empty set, not an absent one.
    return bindings;
  }
  if (!settings.Mappings.empty()) return ErrIPv6ResolvedOnly;
  if (resolved->empty()) return ErrNothingResolved;
  std::set<std::string> wanted;
  if (settings.ServiceIDs) {
    // An absent list selects every resolved service, but an empty one is an error.
    if (settings.ServiceIDs->empty() || settings.ServiceIDs->size() > kMaxServices) return ErrSelectService;
    for (const std::string& sid : *settings.ServiceIDs) {
      if (sid.empty() || !wanted.insert(sid).second) return ErrInvalidServiceSelection;
    }
  }
  for (const ResolvedPort& p : *resolved) {
    if (settings.ServiceIDs && wanted.count(p.ID) == 0) continue;
    settings.Mappings.push_back(p.Mapping);
    bindings[p.ID] = p.Mapping.PublicPort;
    // Each service found is crossed off, so what remains was asked for but not resolved. Asking
    // for a and b when a and c resolve leaves b, and the request fails.
    wanted.erase(p.ID);
  }
  if (!wanted.empty()) return ErrServiceGone;
  return bindings;
}

Error Selection::ReplacePorts(const base::Context& ctx, const std::vector<ResolvedPort>& ports) {
  base::MutexLock lock(mu_);
  if (Error err = ctx.Err()) return err;
  // Runs before the ownership test, so a provider that is switched off also loses the bindings of
  // deleted services.
  forgetDeletedServices(ctx);
  if (!ownsMappings(saved_.Provider) || !saved_.Enabled || ports_ == nullptr) return ErrNotMappingOwner;
  Result<std::vector<ResolvedPort>> current = resolvePorts(ctx);
  if (!ports.empty()) {
    // A failed lookup matters only when there are ports to apply; an empty list can still take
    // everything down.
    if (!current.ok()) return ErrPortsChanged;
    for (const ResolvedPort& p : ports) {
      // The caller's list may have been resolved earlier, so each entry must still be in the
      // current one.
      if (std::find(current->begin(), current->end(), p) == current->end()) return ErrPortsChanged;
    }
  }
  return replacePorts(ctx, ports);
}

Error Selection::WithdrawPorts(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  if (Error err = ctx.Err()) return err;
  // The empty list clears the mappings but keeps the bindings, so a later ReplacePorts can publish
  // the same services again. With nothing to withdraw the result is OK, where ReplacePorts gives
  // an error.
  if (saved_.Enabled && ownsMappings(saved_.Provider) && ports_ != nullptr) return replacePorts(ctx, {});
  return base::OK();
}

// Saves the new mappings before the runtime applies them. If either step fails the runtime is
// stopped, so it does not go on with ports that differ from the saved ones.
Error Selection::replacePorts(const base::Context& ctx, const std::vector<ResolvedPort>& ports) {
  Runtime* rt = runtime(saved_.Provider);
  if (rt == nullptr || !saved_.Settings) return ErrNotMappingOwner;
  Settings next = *saved_.Settings;
  next.Mappings = bindingFilter(saved_.Provider, saved_.PortBindings, ports);
  if (Error err = persist(saved_.Provider, saved_.Enabled, next, saved_.PortBindings)) {
    failed_ = true;
    // Makes UpdateBinaries refuse until a successful replacement, connect or disconnect clears it.
    port_blocked_ = true;
    (void)rt->Stop();
    return err;
  }
  if (Error err = rt->ReplaceMappings(ctx, next.Mappings)) {
    failed_ = true;
    port_blocked_ = true;
    // When the stop fails as well, old mappings may still be up, so this error takes the place of
    // the first.
    if (rt->Stop()) return ErrCleanupRequired;
    return err;
  }
  failed_ = false;
  port_blocked_ = false;
  return base::OK();
}

Error Selection::restorePorts(const base::Context& ctx, Runtime* rt) {
  Result<std::vector<ResolvedPort>> resolved = resolvePorts(ctx);
  const Error resolve_err = resolved.ok() ? base::OK() : resolved.error();
  // A failed lookup does not prevent the start: the provider comes up with no mappings, and the
  // lookup error is returned at the end.
  const std::vector<ResolvedPort> ports = resolved.ok() ? *resolved : std::vector<ResolvedPort>{};
  if (!saved_.Settings) return ErrNoResolvedSettings;
  Settings next = *saved_.Settings;
  next.Mappings = bindingFilter(saved_.Provider, saved_.PortBindings, ports);
  // Enabled is passed on as it stands: true from Restore, still false during a binary switch.
  if (Error err = persist(saved_.Provider, saved_.Enabled, next, saved_.PortBindings)) return err;
  if (Error err = rt->RestoreWithMappings(ctx, next.Mappings)) return err;
  return resolve_err;
}

// No value means the services are unknown, while an empty list means there are none. Mixing them
// up would make forgetDeletedServices drop every binding after a failed lookup.
std::optional<std::vector<ResolvedPort>> Selection::knownPorts(const base::Context& ctx) {
  if (ports_ == nullptr) return std::nullopt;
  Result<std::vector<ResolvedPort>> ports = ports_->KnownPorts(ctx);
  if (!ports.ok()) return std::nullopt;
  return std::move(*ports);
}

void Selection::forgetDeletedServices(const base::Context& ctx) {
  if (!saved_.PortBindings) return;
  const std::optional<std::vector<ResolvedPort>> known = knownPorts(ctx);
  if (!known) return;
  Bindings kept;
  for (const auto& binding : *saved_.PortBindings) {
    const std::string& id = binding.first;
    const bool exists =
        std::any_of(known->begin(), known->end(), [&id](const ResolvedPort& p) { return p.ID == id; });
    if (exists) kept.insert(binding);
  }
  // kept is a subset of the saved bindings, so equal sizes mean nothing was deleted and no write
  // is needed.
  if (kept.size() == saved_.PortBindings->size()) return;
  std::optional<Settings> settings = saved_.Settings;
  // While enabled, the mappings are left to the replacement that follows; while off, none follows,
  // so they are worked out here.
  if (!saved_.Enabled && settings) settings->Mappings = bindingFilter(saved_.Provider, kept, *known);
  // A failed write is only logged: saved_ keeps the old bindings, and the next ReplacePorts tries
  // again.
  if (Error err = persist(saved_.Provider, saved_.Enabled, settings, kept)) {
    connector::Logf("{}: deleted services not forgotten: {}", saved_.Provider, err);
  }
}

std::optional<Settings> Selection::keptSettings(const base::Context& ctx) {
  if (!ownsMappings(saved_.Provider) || !saved_.Settings || !saved_.PortBindings || saved_.PortBindings->empty()) {
    return saved_.Settings;
  }
  const std::optional<std::vector<ResolvedPort>> known = knownPorts(ctx);
  if (!known) return saved_.Settings;
  Settings kept = *saved_.Settings;
  // Rebuilds the list from the bindings, so mappings emptied by an earlier WithdrawPorts are there
  // again in the settings saved at disconnect.
  kept.Mappings = bindingFilter(saved_.Provider, saved_.PortBindings, *known);
  return kept;
}

}  // namespace provider
