/*
 * Runs a child Selection for each id in providerOrder over one directory tree, with a
 * provider.json per child and connections.json as the marker of a finished layout. Connecting,
 * disconnecting, forgetting and restoring first pass through initialize(), which accepts the
 * marker or runs convert(), and then hand the work to the children. Port calls, Stop and the
 * status calls skip that step and use the children as they are. Results of calls to several
 * children are joined, so one failing child does not keep the others from their turn. A small view
 * under its own mutex lets Status answer during a binary switch.
 */
#include "provider/multi_selection.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "base/fd.h"
#include "base/file.h"
#include "base/scope_guard.h"
#include "connector/private_file.h"
#include "provider/errors.h"

namespace provider {

using base::Error;
using connector::StatusResult;

const Error ErrInvalidConnectionsSettings = base::NewError("invalid connections settings");

namespace {
// What a layout converted before NetBird existed gains: exactly these 38 bytes.
constexpr const char* kDisabledNetBird = R"({"provider":"netbird","enabled":false})";

// A directory that already exists counts as success, because a repeated conversion meets those
// left by an interrupted one. Only the last level is made, so callers create "connections" before
// a child's directory.
Error makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::SysError("mkdir " + path, errno);
  return base::OK();
}
}  // namespace

// Hands each child the runtimes whose ID matches its own; null pointers are skipped. A child is
// made even for an id without a runtime, so child() is never null for an id from providerOrder,
// and the loops below dereference it unchecked.
MultiSelection::MultiSelection(std::string dir, const std::vector<Runtime*>& runtimes) : dir_(std::move(dir)) {
  for (const char* id : providerOrder) {
    std::vector<Runtime*> own;
    for (Runtime* rt : runtimes) {
      if (rt != nullptr && rt->ID() == id) own.push_back(rt);
    }
    auto sel = std::make_unique<Selection>(childDir(id), own);
    // Set before any file is read, so an untouched child already goes by its own id: without a
    // Restore its epoch reads "netbird:false:0".
    sel->setProvider(id);
    children_.emplace(id, std::move(sel));
  }
}

std::string MultiSelection::childDir(const std::string& id) const {
  return base::JoinPath(base::JoinPath(dir_, "connections"), id);
}

std::string MultiSelection::childFile(const std::string& id) const {
  return base::JoinPath(childDir(id), "provider.json");
}

// Returns null for an unknown id, which methods taking an id from their caller must check. The map
// does not change after construction, so the lookup needs no lock; Status relies on that when mu_
// is taken.
Selection* MultiSelection::child(const std::string& id) const {
  const auto it = children_.find(id);
  return it == children_.end() ? nullptr : it->second.get();
}

// The hook comes first, so an error from it leaves the file at this path untouched.
Error MultiSelection::writeFile(const std::string& path, const std::string& data) {
  if (beforeWrite) {
    if (Error err = beforeWrite(path)) return err;
  }
  return connector::WritePrivate(path, data);
}

// A missing marker leads to the conversion; a marker with other content, or one that cannot be
// read, is an error and changes no file. Success is remembered, failure is not, so the next
// operation tries again.
Error MultiSelection::initialize() {
  if (initialized_) return base::OK();
  const std::string marker = base::JoinPath(dir_, "connections.json");
  base::Result<std::string> content = connector::ReadPrivate(marker);
  if (content.ok()) {
    // Compared byte for byte: the right text with a newline after it is 13 bytes and is refused.
    if (*content != kConnectionsMarker) return ErrInvalidConnectionsSettings;
    // A layout converted before NetBird existed gains a disabled NetBird child.
    const std::string netbird = childFile(kNetBird);
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as present whatever it points to.
    // Only ENOENT leads to a write; an existing child file stays as it is.
    if (::lstat(netbird.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::SysError("stat " + netbird, errno);
      if (Error err = makeDir(base::JoinPath(dir_, "connections"))) return err;
      if (Error err = makeDir(childDir(kNetBird))) return err;
      if (Error err = writeFile(netbird, kDisabledNetBird)) return err;
    }
  } else if (!base::IsNotExist(content.error())) {
    return content.error();
  } else if (Error err = convert()) {
    return err;
  }
  initialized_ = true;
  // Ends the failed state left by an earlier attempt, for example after the marker was corrected.
  failed_ = false;
  return base::OK();
}

// Until the marker exists, each run repeats these steps from the snapshot. If a run stops between
// the last two writes, the old file already says enabled is false, but the snapshot still says
// true, so the provider's child is written as enabled again.
Error MultiSelection::convert() {
  // First the snapshot of the old selection, written first and read back on a repeated run.
  const std::string migration = base::JoinPath(dir_, "connections-migration.json");
  const std::string old_file = base::JoinPath(dir_, "provider.json");
  selectionState state;
  // The snapshot takes precedence over the old file, which an earlier run may already have
  // switched off. A snapshot that exists but cannot be read ends the conversion; the old file does
  // not stand in for it.
  base::Result<selectionState> snapshot = readGate(migration);
  if (snapshot.ok()) {
    state = std::move(*snapshot);
  } else if (!base::IsNotExist(snapshot.error())) {
    return snapshot.error();
  } else {
    base::Result<selectionState> old = readGate(old_file);
    if (old.ok()) {
      state = std::move(*old);
    } else if (!base::IsNotExist(old.error())) {
      // Only a missing old file is accepted. State then keeps its defaults, which are saved as a
      // disabled cloudflare selection.
      return old.error();
    }
    if (Error err = writeFile(migration, json::Encode(state))) return err;
  }
  // An old IPv6 selection gets the bindings its mappings imply.
  if (state.Provider == kIPv6 && !state.PortBindings) {
    // Set even when nothing can be resolved, so the child then gets an empty map instead of null.
    // Filling it needs a port source, so SetPortSource has to come before the call that converts.
    state.PortBindings = Bindings{};
    Selection* v6 = child(kIPv6);
    if (v6->hasPortSource() && state.Settings) {
      base::Result<std::vector<ResolvedPort>> resolved = v6->resolveNow(base::Context::Background());
      // The snapshot was written before this point with its bindings still null, so a repeated run
      // resolves them afresh.
      if (!resolved.ok()) return resolved.error();
      for (const ResolvedPort& p : *resolved) {
        // A service and a saved mapping belong together when local port and protocol agree. A
        // saved 5001/https and a service "dsm-https" on 5001/https give the binding dsm-https to
        // 5001; a service without such a mapping gets none.
        for (const PortMapping& m : state.Settings->Mappings) {
          if (m.LocalPort == p.Mapping.LocalPort && m.Protocol == p.Mapping.Protocol) {
            (*state.PortBindings)[p.ID] = p.Mapping.PublicPort;
          }
        }
      }
    }
  }
  // Every child.
  if (Error err = makeDir(base::JoinPath(dir_, "connections"))) return err;
  for (const char* id : providerOrder) {
    const std::string file = childFile(id);
    if (Error err = makeDir(childDir(id))) return err;
    selectionState own;
    own.Provider = id;
    // Only the child of the old provider takes over the whole state, with its enabled flag. The
    // others keep a default state under their own id, so at most one child starts out enabled.
    if (state.Provider == id) own = state;
    // The child writes its own file through persistState, which does not pass through writeFile,
    // so the hook is called here.
    if (beforeWrite) {
      if (Error err = beforeWrite(file)) return err;
    }
    if (Error err = child(id)->persistState(own)) return err;
  }
  // The old file, no longer enabled; then the marker, last.
  selectionState disabled = state;
  // Only the flag changes; the settings and bindings stay in the old file.
  disabled.Enabled = false;
  if (Error err = writeFile(old_file, json::Encode(disabled))) return err;
  return writeFile(base::JoinPath(dir_, "connections.json"), kConnectionsMarker);
}

Error MultiSelection::Restore(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  if (Error err = initialize()) {
    // The flag makes the joined status failed until a later initialize() succeeds.
    failed_ = true;
    return err;
  }
  std::vector<Error> errors;
  for (const char* id : providerOrder) {
    Selection* sel = child(id);
    if (sel->hasRuntime()) {
      // Successes are added too. Join drops them and returns OK when nothing else is in the list.
      errors.push_back(sel->Restore(ctx));
      continue;
    }
    // No runtime for this provider yet: read its file, start nothing.
    base::Result<selectionState> state = readGate(childFile(id));
    // A disabled file is adopted, so its settings are known without a runtime. An enabled one
    // cannot be honoured, and it marks the child failed just as a missing or unreadable file does.
    if (state.ok() && !state->Enabled) {
      sel->adopt(*state);
    } else {
      sel->markFailed();
      errors.push_back(ErrUnavailable);
    }
  }
  return base::Join(std::move(errors));
}

StatusResult MultiSelection::Connect(const base::Context& ctx, const connector::Request& request) {
  base::MutexLock lock(mu_);
  const std::string id = connector::ConnectProvider(request);
  Selection* sel = child(id);
  // Checked before initialize(), so a request for an unknown provider does not set off a
  // conversion.
  if (sel == nullptr) return {status(), ErrUnavailable};
  if (Error err = initialize()) {
    failed_ = true;
    return {status(), err};
  }
  // A Connect may come before any Restore, and the child then has no settings in memory; its file
  // is loaded first. If that read fails, the child goes on with what it has.
  if (!sel->saved().Settings) {
    if (base::Result<selectionState> state = readGate(childFile(id)); state.ok()) sel->adopt(*state);
  }
  // On this path the answer is the child's own status, not the joined one.
  return sel->Connect(ctx, request);
}

StatusResult MultiSelection::DisconnectProvider(const std::string& id) {
  base::MutexLock lock(mu_);
  Selection* sel = child(id);
  if (sel == nullptr) return {status(), ErrUnavailable};
  if (Error err = initialize()) {
    failed_ = true;
    return {status(), err};
  }
  return sel->Disconnect();
}

StatusResult MultiSelection::Forget(const base::Context& ctx, const std::string& id) {
  base::MutexLock lock(mu_);
  Selection* sel = child(id);
  if (sel == nullptr) return {status(), ErrUnavailable};
  if (Error err = initialize()) {
    failed_ = true;
    return {status(), err};
  }
  StatusResult forgotten = sel->Forget(ctx);
  // Taken after the child has finished, and returned together with its error if there was one.
  connector::Status s = status();
  // What was done is the answer's, and its provider's entry.
  if (forgotten.status.Forgot) {
    s.Forgot = forgotten.status.Forgot;
    for (connector::Status& entry : s.Connections) {
      if (entry.Provider == id) entry.Forgot = forgotten.status.Forgot;
    }
  }
  return {s, forgotten.error};
}

StatusResult MultiSelection::Disconnect() {
  base::MutexLock lock(mu_);
  if (Error err = initialize()) {
    failed_ = true;
    return {status(), err};
  }
  std::vector<Error> errors;
  for (const char* id : providerOrder) errors.push_back(child(id)->Disconnect().error);
  return {status(), base::Join(std::move(errors))};
}

// Does not call initialize(), so stopping never converts a layout.
Error MultiSelection::Stop() {
  base::MutexLock lock(mu_);
  std::vector<Error> errors;
  for (const char* id : providerOrder) errors.push_back(child(id)->Stop());
  return base::Join(std::move(errors));
}

connector::Status MultiSelection::Status() {
  // An operation (a connect, a binary switch of up to 40 s) may hold the lock: the page's
  // status never waits for it.
  if (mu_.TryLock()) {
    connector::Status s = status();
    mu_.Unlock();
    return s;
  }
  std::optional<switchView> view;
  {
    base::MutexLock lock(switch_mu_);
    // Copied so that switch_mu_ is free again before the children are asked for their statuses.
    view = switch_;
  }
  if (view) return switchingStatus(*view);
  // Another operation holds mu_, so failed_ may not be read here. The atomic copy dates from the
  // last status built under the lock and can lag behind the running operation.
  return joined(failed_shown_);
}

// The other children answer for themselves: only the switched one's lock is held meanwhile.
connector::Status MultiSelection::switchingStatus(const switchView& view) {
  connector::Status s;
  s.Provider = connector::kProviderMultiple;
  s.State = connector::kStateDisconnected;
  for (const char* id : providerOrder) {
    connector::Status one = id == view.id ? view.status : child(id)->Status();
    // The last child in providerOrder that is not disconnected decides: cloudflare connected
    // followed by tailscale needs-login gives needs-login.
    if (one.State != connector::kStateDisconnected) s.State = one.State;
    s.Connections.push_back(std::move(one));
  }
  if (view.failed) s.State = connector::kStateFailed;
  return s;
}

connector::Status MultiSelection::status() {
  failed_shown_ = failed_;
  return joined(failed_);
}

connector::Status MultiSelection::joined(bool failed) {
  connector::Status s;
  s.Provider = connector::kProviderMultiple;
  s.State = connector::kStateDisconnected;
  for (const char* id : providerOrder) {
    connector::Status one = child(id)->Status();
    if (one.State != connector::kStateDisconnected) s.State = one.State;
    s.Connections.push_back(std::move(one));
  }
  if (failed) s.State = connector::kStateFailed;
  return s;
}

// Unlike Status, this waits for mu_, and so for a running operation.
connector::Status MultiSelection::StatusFor(const std::string& id) {
  base::MutexLock lock(mu_);
  if (Selection* sel = child(id)) return sel->Status();
  connector::Status s;
  s.Provider = id;
  s.State = connector::kStateFailed;
  return s;
}

void MultiSelection::SetPortSource(PortSource* source) {
  base::MutexLock lock(mu_);
  for (const char* id : providerOrder) child(id)->SetPortSource(source);
}

// Joins the children's epochs in providerOrder with "|", so a change in one child's epoch changes
// the whole string.
std::string MultiSelection::PortEpoch() {
  base::MutexLock lock(mu_);
  std::string epoch;
  for (const char* id : providerOrder) {
    if (!epoch.empty()) epoch += "|";
    epoch += child(id)->PortEpoch();
  }
  return epoch;
}

Error MultiSelection::ReplacePorts(const base::Context& ctx, const std::vector<ResolvedPort>& ports) {
  base::MutexLock lock(mu_);
  std::vector<Error> errors;
  bool took_part = false;
  for (const char* id : providerOrder) {
    const Error err = child(id)->ReplacePorts(ctx, ports);
    // A child that does not own mappings is passed over. ErrNotMappingOwner is returned only when
    // that holds for every child; a single success or other error means that ports had an owner.
    if (base::Is(err, ErrNotMappingOwner)) continue;
    took_part = true;
    errors.push_back(err);
  }
  if (!took_part) return ErrNotMappingOwner;
  return base::Join(std::move(errors));
}

Error MultiSelection::UpdateBinaries(const base::Context& ctx, const std::string& id, const PrepareRefresh& prepare) {
  base::MutexLock lock(mu_);
  Selection* c = child(id);
  if (c == nullptr) return ErrUnavailable;
  // Copied at each call, so a change to the limits takes effect with the next switch.
  c->binaryLimits = binaryLimits;
  // The view is published only for an enabled child. Otherwise Status finds none and asks this
  // child like the others.
  if (c->saved().Provider == id && c->saved().Enabled) {
    connector::Status before = c->Status();
    before.State = connector::kStateConnecting;
    // The code belongs to the state before the switch and would not fit "connecting".
    before.Code.clear();
    base::MutexLock lock_view(switch_mu_);
    switch_ = switchView{id, std::move(before), failed_};
  }
  // Runs on every way out. It is declared after the lock on mu_ and so destroyed before it: the
  // view is gone by the time another operation can start.
  base::ScopeGuard clear_view([this] {
    base::MutexLock lock_view(switch_mu_);
    switch_.reset();
  });
  return c->UpdateBinaries(ctx, id, prepare);
}

std::string MultiSelection::PortEpochFor(const std::string& id) {
  base::MutexLock lock(mu_);
  Selection* c = child(id);
  return c ? c->PortEpoch() : "";
}

Error MultiSelection::ReplacePortsFor(const base::Context& ctx, const std::string& id,
                                      const std::vector<ResolvedPort>& ports) {
  base::MutexLock lock(mu_);
  Selection* c = child(id);
  return c ? c->ReplacePorts(ctx, ports) : ErrNotMappingOwner;
}

Error MultiSelection::WithdrawPorts(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  std::vector<Error> errors;
  for (const char* id : providerOrder) errors.push_back(child(id)->WithdrawPorts(ctx));
  return base::Join(std::move(errors));
}

}  // namespace provider
