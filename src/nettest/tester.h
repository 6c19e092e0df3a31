// The network test as the daemon keeps it: at most one run at a time, in the background,
// bounded by its limit; its report in memory only. Status and Refresh answer at once and never
// wait for a run. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "nettest/report.h"

namespace nettest {

struct TesterSettings {
  std::chrono::milliseconds Limit{15000};           // one run, all probes together
  std::chrono::milliseconds AutoInterval{3600000};  // between two runs the daemon starts itself
  const base::Clock* Clock = nullptr;               // default: the system clock
};

class Tester {
 public:
  // `observe` is one run's probes; it returns by its context's end.
  using Observer = std::function<Observations(const base::Context&)>;
  Tester(Observer observe, TesterSettings settings = {});
  ~Tester();
  Tester(const Tester&) = delete;
  Tester& operator=(const Tester&) = delete;

  // The last report, "running" while a run goes on (with the last finished run's findings).
  Report Status() const EXCLUDES(mu_);
  // Starts a run unless one is running (then it is joined); answers at once.
  Report Refresh() EXCLUDES(mu_);
  // A run the daemon starts by itself: only when no run started within AutoInterval.
  // Returns whether one started.
  bool RunAutomatically() EXCLUDES(mu_);
  // Ends a running run (its report says the test ended early) and waits for it.
  void Close() EXCLUDES(mu_);

 private:
  void startLocked() REQUIRES(mu_);
  void run() EXCLUDES(mu_);

  Observer observe_;
  TesterSettings settings_;
  const base::Clock& clock_;
  std::pair<base::Context, base::CancelHandle> root_ = base::WithCancel(base::Context::Background());
  mutable base::Mutex mu_;
  Report report_ GUARDED_BY(mu_);
  std::optional<base::SteadyClock::time_point> last_start_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  base::TaskGroup runs_;
};

}  // namespace nettest
