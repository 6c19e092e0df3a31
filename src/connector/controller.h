// The small contracts of the connection daemon: Controller (what the control socket drives)
// with its optional operations, Process (an owned child) and Probe (a reachability test).
// Implementations document their own thread-safety; the daemon calls them from many threads.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "connector/records.h"

namespace connector {

// A status together with the error of the operation that produced it: operations report both
// (a failed connect still returns the status it left behind).
struct StatusResult {
  Status status;
  base::Error error;
};

struct CheckOutcome {
  CheckResult result;
  base::Error error;
};

// What the control socket drives. The operations after Stop are optional: their defaults
// answer as a controller without them must (the three "... unavailable" errors with the zero
// status, and a Restore that has nothing to do).
class Controller {
 public:
  virtual ~Controller() = default;
  virtual StatusResult Connect(const base::Context& ctx, const Request& request) = 0;
  virtual StatusResult Disconnect() = 0;
  virtual connector::Status Status() = 0;
  virtual base::Error Stop() = 0;

  // Whether DisconnectProvider, Forget and Check are this controller's own: a decorator that
  // queues work asks before it queues, and the control socket answers a controller without
  // checks without a check result.
  virtual bool HasDisconnectProvider() const { return false; }
  virtual bool HasForget() const { return false; }
  virtual bool HasCheck() const { return false; }

  // Disconnects one provider. Default: ErrScopedDisconnectUnavailable.
  virtual StatusResult DisconnectProvider(const std::string& provider);
  // Removes what one disconnected provider saved (its settings, services and identity, with
  // the remote logout the provider offers), within `ctx`. Default: ErrForgetUnavailable.
  virtual StatusResult Forget(const base::Context& ctx, const std::string& provider);
  // Brings back what was enabled before the daemon stopped. Default: nothing to restore.
  virtual base::Error Restore(const base::Context& ctx);
  // Checks whether DSM answers through one provider. Default: ErrChecksUnavailable.
  virtual CheckOutcome Check(const base::Context& ctx, const std::string& provider);
};

// An owned child process.
class Process {
 public:
  virtual ~Process() = default;
  // The process has not exited. Never blocks.
  virtual bool Alive() const = 0;
  // Ends the process with a bounded escalation.
  virtual base::Error Stop() = 0;
  // Optional: the process id while the process runs (not yet reaped); empty when unknown.
  virtual std::optional<int> Pid() const { return std::nullopt; }
  // Returns once the process has exited, `ctx` has ended or `limit` has passed, whichever comes
  // first. Default, for a process that cannot tell its exit sooner: waits for `ctx` or the limit.
  virtual void AwaitExit(const base::Context& ctx, std::chrono::milliseconds limit) const { (void)ctx.Wait(limit); }
};

// Tests whether DSM answers through a provider's connection; true when it proved that DSM
// answers from outside.
struct ProbeResult {
  bool externalVerified = false;
  base::Error error;
};
using Probe = std::function<ProbeResult(const base::Context& ctx, const std::string& provider)>;

}  // namespace connector
