/*
 * Loads, checks, changes and saves the demo connection record. Changes go through withConnection,
 * which holds the lock file while it reads the record, hands it to a callback, and saves it if the
 * callback reports a change. readConnection takes no lock itself. RevokeLegacySimulation is one
 * such change, with its own time limit in place of a caller's context.
 */
#include "app/connection/demo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fd.h"
#include "base/file.h"

namespace appconn {

using base::Error;
using base::Result;

namespace {

constexpr size_t kStateLimit = 4096;
// How long the revocation waits for an app process that holds the demo state.
constexpr std::chrono::seconds kRevokeLockLimit{30};

Error settingsUnavailable() { return base::Coded("settings_unavailable", "package settings are unavailable"); }

std::string statePath(const std::string& dir) { return base::JoinPath(dir, "connection.json"); }

}  // namespace

// Simulation is not set here: the view's default of true stands, whatever the state.
connectionView viewOf(const connectionState& state) {
  connectionView v;
  v.Provider = state.Provider;
  v.State = state.Connection.Connected ? "connected" : "disconnected";
  v.ShareURL = state.Connection.ShareURL;
  return v;
}

// O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW refuses a link
// as the last path component.
Result<connectionState> readConnection(const std::string& dir) {
  const std::string path = statePath(dir);
  Result<base::UniqueFd> fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.ok()) {
    if (base::IsNotExist(fd.error())) return connectionState{};
    return fd.error();
  }
  // The type is checked on the open descriptor, not the path, so it describes the very file that
  // is read next.
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return base::SysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return base::NewError(path + " is not a regular file");
  Result<std::string> data = base::ReadLimited(fd->Get(), kStateLimit);
  if (!data.ok()) return data.error();
  connectionState state;
  if (Error err = json::Decode(*data, state, json::Mode::kStrict)) return err;
  const provider::Connection& c = state.Connection;
  // The flag and the address must agree: connected needs exactly kDemoShareURL, disconnected needs
  // an empty address. A record with connected false and an address still set is refused, not
  // repaired.
  if (state.Schema != 1 || state.Provider != "fake" ||
      (c.Connected ? c.ShareURL != kDemoShareURL : !c.ShareURL.empty())) {
    return base::NewError(path + " is not a demo connection state");
  }
  return state;
}

Error saveConnection(const std::string& path, const std::string& bytes) {
  return base::ReplaceFile(path, bytes, ".connection-");
}

Result<connectionView> withConnection(const base::Context& ctx, const std::string& dir, const connectionChange& change) {
  Result<base::UniqueFd> lock = base::LockFileWait(ctx, base::JoinPath(dir, "connection.lock"));
  if (!lock.ok()) return settingsUnavailable();
  // The lock may be won just as the context ends; this stops the change before anything is read or
  // written.
  if (Error err = ctx.Err()) return err;
  Result<connectionState> state = readConnection(dir);
  if (!state.ok()) return settingsUnavailable();
  // The callback edits a copy in memory, so when it returns an error its edits are dropped and the
  // file keeps its content.
  Result<bool> changed = change(*state);
  if (!changed.ok()) return changed.error();
  if (*changed && saveConnection(statePath(dir), json::Encode(*state))) return settingsUnavailable();
  return viewOf(*state);
}

Error RevokeLegacySimulation(const std::string& dir) {
  struct stat st {};
  // lstat does not follow links, so a link at this path, even a dangling one, counts as present
  // and is then refused by readConnection.
  if (::lstat(statePath(dir).c_str(), &st) != 0) {
    if (errno == ENOENT) return base::OK();
    return base::SysError("stat " + statePath(dir), errno);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRevokeLockLimit);
  Result<connectionView> cleared = withConnection(ctx, dir, [](connectionState& s) -> Result<bool> {
    // The stored state and acceptance count too: a disconnected record that still holds either one
    // is rewritten, while a wholly empty one is left without a save.
    const bool was_empty = !s.Connection.Connected && s.Connection.ShareURL.empty() && s.Connection.State.empty() &&
                           s.Connection.ShareAcceptance.empty();
    s.Connection = provider::Connection{};
    return !was_empty;
  });
  return cleared.ok() ? base::OK() : cleared.error();
}

}  // namespace appconn
