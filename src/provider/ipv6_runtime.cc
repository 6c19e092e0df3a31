/*
 * Checks a list of ports and the device's public addresses, records the choice in a private JSON
 * file and reports the resulting endpoints. A change that is saved is built as a copy, written to
 * the file, and moved into config_ once the write succeeded, so a failed write leaves memory as it
 * was. Restore goes the other way, from file to memory, and does not inspect addresses. Each
 * status of an enabled, running provider inspects them afresh and compares them with the set
 * remembered in started_with_.
 */
#include "provider/ipv6_runtime.h"

#include <algorithm>

#include "base/fd.h"
#include "base/file.h"
#include "connector/private_file.h"

namespace provider {

using base::Error;

namespace {

constexpr const char* kConfirmationAndPorts = "IPv6 requires explicit administrator exposure confirmation and ports only";
const Error ErrConfirmationAndPorts = base::NewError(kConfirmationAndPorts);
// Without any port the page can say what to do: enable a service first.
const Error ErrPortsRequired = base::Coded("ports_required", kConfirmationAndPorts);
const Error ErrDirectPorts = base::Coded("invalid_ports", "IPv6 requires supported direct ports without translation");
constexpr const char* kPrerequisites = "IPv6 local prerequisites unavailable";
const Error ErrSettingsUnavailable = base::NewError("IPv6 private settings unavailable");
const Error ErrInvalidSaved = base::NewError("invalid saved IPv6 settings");
const Error ErrForgetWhileOn = base::NewError("disconnect IPv6 before forgetting its services");
const Error ErrKeepWhileOn = base::NewError("disconnect IPv6 before keeping its services");

// The mapping list as inspection ports, with the context's error at the end.
class ipv6Ports : public ipv6::PortSource {
 public:
  // Keeps a reference, so the vector must outlive this object; inspect builds both uses within one
  // call.
  explicit ipv6Ports(const std::vector<PortMapping>& mappings) : mappings_(mappings) {}
  base::Result<std::vector<ipv6::Port>> Ports(const base::Context& ctx) override {
    std::vector<ipv6::Port> ports;
    for (const PortMapping& m : mappings_) ports.push_back(ipv6::Port{m.LocalPort, m.Protocol});
    if (Error err = ctx.Err()) return err;
    return ports;
  }

 private:
  const std::vector<PortMapping>& mappings_;
};

// Why the inspection refused: its reason as the code ("no_global_address", "addresses_unavailable",
// "no_ports", "invalid_ports", ...), the message the same for all.
Error prerequisitesError(const std::string& reason) {
  // Without a reason the error carries the message alone and no code.
  if (reason.empty()) return base::NewError(kPrerequisites);
  return base::Coded(reason, kPrerequisites);
}

std::vector<std::string> addressesOf(const ipv6::Status& s) {
  std::vector<std::string> ips;
  for (const ipv6::Address& a : s.Addresses) ips.push_back(a.IP);
  // Sorted and without duplicates, two results compare equal whenever they hold the same
  // addresses, so a mere change of order does not count as an address change.
  std::sort(ips.begin(), ips.end());
  ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
  return ips;
}

bool validFile(const ipv6Config& c) {
  // Null mappings pass, since that is what Forget writes. A file with "enabled" true and
  // "confirmExposure" false is refused, so exposure is not restored without its confirmation.
  return c.Schema == 1 && c.Enabled == c.ConfirmExposure && (!c.Mappings || !validateIPv6Mappings(*c.Mappings));
}

}  // namespace

Error validateIPv6Mappings(const std::vector<PortMapping>& mappings) {
  // An empty list passes here; Start refuses it on its own, with a separate code.
  for (const PortMapping& m : mappings) {
    const bool ok = m.LocalPort >= 1 && m.LocalPort <= 65535 && m.PublicPort == m.LocalPort &&
                    (m.Protocol == "http" || m.Protocol == "https" || m.Protocol == "tcp");
    if (!ok) return ErrDirectPorts;
  }
  return base::OK();
}

IPv6Runtime::IPv6Runtime(std::string dir, ipv6::Source* source) : dir_(std::move(dir)), source_(source) {}

std::string IPv6Runtime::path() const { return base::JoinPath(dir_, "ipv6.json"); }

Error IPv6Runtime::save(const ipv6Config& config) {
  if (connector::WritePrivate(path(), json::Encode(config))) return ErrSettingsUnavailable;
  // From here the file holds what this runtime wrote, so Disable need not read it again to find
  // the mappings.
  loaded_ = true;
  return base::OK();
}

ipv6::Status IPv6Runtime::inspect(const base::Context& ctx, const std::vector<PortMapping>& mappings) {
  ipv6Ports ports(mappings);
  return ipv6::Provider{source_, &ports, nullptr}.Inspect(ctx);
}

connector::StatusResult IPv6Runtime::Start(const base::Context& ctx, const Settings& settings) {
  base::MutexLock lock(mu_);
  if (Error err = ctx.Err()) return {status(), err};
  if (!settings.ConfirmExposure || !settings.Token.empty() || !settings.Hostname.empty() || settings.Funnel) {
    return {status(), ErrConfirmationAndPorts};
  }
  if (settings.Mappings.empty()) return {status(), ErrPortsRequired};
  if (Error err = validateIPv6Mappings(settings.Mappings)) return {status(), err};
  ipv6Config next{1, true, true, settings.Mappings};
  // Uses the caller's context, not StatusLimit, so this inspection lasts as long as that context
  // and the source allow.
  const ipv6::Status inspected = inspect(ctx, settings.Mappings);
  if (inspected.State != ipv6::kAvailable) return {status(), prerequisitesError(inspected.Reason)};
  // The context may have ended during the inspection; checking again keeps a cancelled start from
  // being written.
  if (Error err = ctx.Err()) return {status(), err};
  if (Error err = save(next)) return {status(), err};
  config_ = std::move(next);
  running_ = true;
  store_failed_ = false;
  // Replaces the remembered addresses, which clears an earlier "address_changed".
  started_with_ = addressesOf(inspected);
  return {status(), base::OK()};
}

Error IPv6Runtime::Restore(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  if (Error err = ctx.Err()) return err;
  running_ = false;
  store_failed_ = false;
  // The addresses are not kept in the file, so after a restore the next status that finds IPv6
  // available sets them.
  started_with_.reset();
  config_ = ipv6Config{};
  base::Result<std::string> data = connector::ReadPrivate(path());
  if (!data.ok()) {
    // A missing file means IPv6 was not set up: it stays off, and this is no failure.
    if (base::IsNotExist(data.error())) {
      loaded_ = true;
      return base::OK();
    }
    // Makes status() report a failure until a later Start, Restore or Disable succeeds.
    store_failed_ = true;
    return ErrSettingsUnavailable;
  }
  ipv6Config file;
  if (json::Decode(*data, file, json::Mode::kStrict) || !validFile(file)) {
    store_failed_ = true;
    return ErrInvalidSaved;
  }
  config_ = std::move(file);
  loaded_ = true;
  running_ = config_.Enabled;
  return base::OK();
}

Error IPv6Runtime::Stop() {
  base::MutexLock lock(mu_);
  // Config and file stay enabled, so a later Restore runs again, and Forget and KeepMappings still
  // refuse after a mere Stop.
  running_ = false;
  return base::OK();
}

Error IPv6Runtime::Disable() {
  base::MutexLock lock(mu_);
  ipv6Config next = config_;
  // Before a successful load or save, config_ may lack the mappings the file holds, and writing it
  // would lose them. The file is therefore read here first; if it can't be used, config_ is
  // written instead.
  if (!loaded_) {
    if (base::Result<std::string> data = connector::ReadPrivate(path()); data.ok()) {
      ipv6Config file;
      if (!json::Decode(*data, file, json::Mode::kStrict) && validFile(file)) next = std::move(file);
    }
  }
  next.Enabled = false;
  // Both flags must change together, or validFile would refuse the file at the next Restore.
  next.ConfirmExposure = false;
  if (Error err = save(next)) return err;
  config_ = std::move(next);
  running_ = false;
  store_failed_ = false;
  return base::OK();
}

base::Result<connector::Forgot> IPv6Runtime::Forget(const base::Context&) {
  base::MutexLock lock(mu_);
  if (config_.Enabled) return ErrForgetWhileOn;
  ipv6Config next = config_;
  // Read before the reset, so that a second Forget reports nothing removed.
  const bool had = next.Mappings.has_value();
  next.Mappings.reset();
  if (Error err = save(next)) return err;
  config_ = std::move(next);
  connector::Forgot forgot;
  if (had) forgot.Removed.push_back("the services IPv6 published");
  return forgot;
}

bool IPv6Runtime::Saved() const {
  base::Result<std::string> data = connector::ReadPrivate(path());
  ipv6Config file;
  // Asks the file, not config_, so mappings accepted in memory while IPv6 is off do not count as
  // saved.
  return data.ok() && !json::Decode(*data, file, json::Mode::kStrict) && file.Mappings.has_value();
}

Error IPv6Runtime::AcceptMappings(const std::vector<PortMapping>& mappings) {
  base::MutexLock lock(mu_);
  if (Error err = validateIPv6Mappings(mappings)) return err;
  ipv6Config next = config_;
  next.Mappings = mappings;
  // While IPv6 is off the list stays in memory until another call saves it, such as Disable.
  // KeepMappings differs in writing at once.
  if (next.Enabled) {
    if (Error err = save(next)) return err;
  }
  config_ = std::move(next);
  return base::OK();
}

Error IPv6Runtime::ReplaceMappings(const base::Context& ctx, const std::vector<PortMapping>& mappings) {
  {
    base::MutexLock lock(mu_);
    // Serving this very list already (another provider's change had everyone asked again):
    // starting over would take today's addresses as the ones given out and drop the word that
    // those given out changed.
    if (running_ && config_.Enabled && !store_failed_ && config_.Mappings == mappings) return base::OK();
  }
  // The lock above is released by now, because AcceptMappings and Restore each take it themselves.
  if (Error err = AcceptMappings(mappings)) return err;
  return mappings.empty() ? base::OK() : Restore(ctx);
}

Error IPv6Runtime::RestoreWithMappings(const base::Context& ctx, const std::vector<PortMapping>& mappings) {
  // Restore resets config_, so mappings accepted before it would be lost.
  if (Error err = Restore(ctx)) return err;
  return AcceptMappings(mappings);
}

Error IPv6Runtime::KeepMappings(const std::vector<PortMapping>& mappings) {
  base::MutexLock lock(mu_);
  if (config_.Enabled) return ErrKeepWhileOn;
  if (Error err = validateIPv6Mappings(mappings)) return err;
  ipv6Config next = config_;
  next.Mappings = mappings;
  if (Error err = save(next)) return err;
  config_ = std::move(next);
  return base::OK();
}

connector::Status IPv6Runtime::Status() {
  base::MutexLock lock(mu_);
  return status();
}

connector::Status IPv6Runtime::status() {
  connector::Status s;
  s.Provider = kIPv6;
  s.State = connector::kStateDisconnected;
  s.ShareAcceptance = "not-applicable";
  if (config_.Mappings) s.Mappings = *config_.Mappings;
  // Comes before the running check, so unreadable settings show as failed and not as plainly
  // disconnected.
  if (store_failed_) {
    s.State = connector::kStateFailed;
    s.Code = kIPv6SettingsCode;
    return s;
  }
  if (running_ && config_.Enabled) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), StatusLimit);
    const ipv6::Status inspected = inspect(ctx, s.Mappings);
    if (inspected.State == ipv6::kAvailable) {
      s.State = connector::kStateConnected;
      // The addresses given out at the start (or first seen after a restart) no longer all hold.
      std::vector<std::string> now = addressesOf(inspected);
      // Set once after a restore; later statuses compare with this set and do not move it, so the
      // change stays visible until IPv6 is started or restored again.
      if (!started_with_) started_with_ = now;
      if (*started_with_ != now) s.Code = kIPv6AddressChanged;
      for (const ipv6::Endpoint& e : inspected.Endpoints) {
        // Checked before adding, so exactly 128 endpoints are reported without the limitation and
        // the 129th sets it. 20 addresses with 66 ports would make 1320.
        if (s.Endpoints.size() == kMaxIPv6Endpoints) {
          s.KnownLimitation = kIPv6EndpointsTruncated;
          break;
        }
        s.Endpoints.push_back(connector::Endpoint{e.URL, true, e.Port.Number});
      }
    } else {
      s.State = connector::kStateFailed;
      s.Code = inspected.Reason;
    }
  }
  return s;
}

}  // namespace provider
