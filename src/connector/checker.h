// The connection checker: background checks of whether DSM answers through a provider, at most
// one at a time per provider, with retries on a provider's first check, a minimum interval
// between checks, and answers within a short window ("checking" while a check runs).
// Thread-safe; the probe runs outside the lock, checks of different providers in parallel.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/notification.h"
#include "base/task_group.h"
#include "connector/controller.h"

namespace connector {

struct CheckerSettings {
  std::chrono::milliseconds Timeout{10000};     // one probe attempt
  std::chrono::milliseconds Interval{30000};    // between the starts of two checks of a provider
  int Retries = 3;                              // attempts of a provider's first check
  std::chrono::milliseconds RetryDelay{5000};   // between attempts
  std::chrono::milliseconds Accept{4000};       // how long a request waits for a running check
  const base::Clock* Now = nullptr;             // the system clock when null
};

class Checker {
 public:
  explicit Checker(Probe probe, CheckerSettings settings = {});
  // Closes the checker and waits for its checks to end.
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Starts a check of `provider` unless one runs, the last started within Interval, or the last
  // finished after every request had its "checking" (no request has returned its result yet:
  // that request gets it now, however long the check took), then waits for the running check up
  // to Accept or the end of `ctx`, and returns the provider's result: the finished one, or
  // "checking" with the previous check's details.
  CheckResult Check(const base::Context& ctx, const std::string& provider) EXCLUDES(mu_);
  // The provider's result without starting anything ("not-checked" before any check).
  CheckResult Last(const std::string& provider) EXCLUDES(mu_);
  // Forgets the provider's checks: the next check is a first one again. A check still running
  // finishes unseen.
  void Reset(const std::string& provider) EXCLUDES(mu_);
  // Ends every running attempt and pause at once; later checks end at once too.
  void Close();

 private:
  struct checkEntry {
    CheckResult result;
    std::optional<base::Time> started;
    bool settled = false;
    bool unseen = false;  // finished, and no Check has returned the result yet
    std::shared_ptr<base::Notification> done;  // present while a check runs
  };

  Checker(Probe probe, CheckerSettings settings, std::pair<base::Context, base::CancelHandle> root);
  std::shared_ptr<checkEntry> entry(const std::string& provider) REQUIRES(mu_);
  void run(const std::shared_ptr<checkEntry>& e, const std::string& provider, int attempts) EXCLUDES(mu_);
  ProbeResult attempt(const std::string& provider);
  base::Time now() const;

  const Probe probe_;
  const CheckerSettings settings_;
  base::Context root_;
  base::CancelHandle cancel_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<checkEntry>> entries_ GUARDED_BY(mu_);
  base::TaskGroup tasks_;
};

// The code of a check's error: its own, or "check_failed".
std::string checkCode(const base::Error& err);

// A probe that only asks the provider's status: "connected" passes unverified, anything else
// is "not_connected".
Probe StatusProbe(std::function<Status(const std::string&)> status_of);

}  // namespace connector
