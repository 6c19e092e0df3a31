// The small contracts of the connection daemon: Controller (what the control socket drives)
// with its optional capabilities, Process (an owned child) and Probe (a reachability test).
// Implementations document their own thread-safety; the daemon calls them from many threads.
#pragma once

#include <functional>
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

class Controller {
 public:
  virtual ~Controller() = default;
  virtual StatusResult Connect(const base::Context& ctx, const Request& request) = 0;
  virtual StatusResult Disconnect() = 0;
  virtual connector::Status Status() = 0;
  virtual base::Error Stop() = 0;
};

// Optional capabilities. A controller has one when it also derives from its interface; ask
// with Capability<T>(controller).
class ScopedDisconnecter {
 public:
  virtual ~ScopedDisconnecter() = default;
  virtual StatusResult DisconnectProvider(const std::string& provider) = 0;
};

class Forgetter {
 public:
  virtual ~Forgetter() = default;
  virtual StatusResult Forget(const std::string& provider) = 0;
};

class Restorer {
 public:
  virtual ~Restorer() = default;
  virtual base::Error Restore(const base::Context& ctx) = 0;
};

struct CheckOutcome {
  CheckResult result;
  base::Error error;
};

class Checker {
 public:
  virtual ~Checker() = default;
  virtual CheckOutcome Check(const base::Context& ctx, const std::string& provider) = 0;
};

// The capability T of `object`, or null when it does not have it.
template <typename T, typename U>
T* Capability(U* object) {
  return dynamic_cast<T*>(object);
}

// An owned child process.
class Process {
 public:
  virtual ~Process() = default;
  // The process has not exited. Never blocks.
  virtual bool Alive() const = 0;
  // Ends the process with a bounded escalation.
  virtual base::Error Stop() = 0;
};

// Tests whether DSM answers through a provider's connection; true when it proved that DSM
// answers from outside.
struct ProbeResult {
  bool externalVerified = false;
  base::Error error;
};
using Probe = std::function<ProbeResult(const base::Context& ctx, const std::string& provider)>;

}  // namespace connector
