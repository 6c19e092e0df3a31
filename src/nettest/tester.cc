/*
 * Runs the observer on a background task and keeps the latest report under the mutex. startLocked
 * marks the report as running, which keeps a second run from starting. run probes and judges
 * without the lock, then replaces the report.
 */
#include "nettest/tester.h"

namespace nettest {

Tester::Tester(Observer observe, TesterSettings settings)
    : observe_(std::move(observe)),
      settings_(settings),
      clock_(settings.Clock != nullptr ? *settings.Clock : base::SystemClock()) {}

Tester::~Tester() { Close(); }

Report Tester::Status() const {
  base::MutexLock lock(mu_);
  return report_;
}

Report Tester::Refresh() {
  base::MutexLock lock(mu_);
  if (report_.State != kRunning && !closed_) startLocked();
  return report_;
}

bool Tester::RunAutomatically() {
  base::MutexLock lock(mu_);
  if (report_.State == kRunning || closed_) return false;
  if (last_start_ && base::SteadyClock::now() - *last_start_ < settings_.AutoInterval) return false;
  startLocked();
  return true;
}

void Tester::Close() {
  {
    base::MutexLock lock(mu_);
    closed_ = true;
  }
  // closed_ is set first so that no run starts after the wait; the lock is released by now because
  // run needs it to finish.
  root_.second.Cancel();
  runs_.Wait();
}

void Tester::startLocked() {
  report_.State = kRunning;
  report_.StartedAt = base::FormatRFC3339(clock_.Now());
  last_start_ = base::SteadyClock::now();
  runs_.Go([this] { run(); });
}

void Tester::run() {
  Observations seen;
  {
    auto [ctx, cancel] = base::WithTimeout(root_.first, settings_.Limit);
    seen = observe_(ctx);
  }
  Report judged = Judge(seen);
  base::MutexLock lock(mu_);
  judged.State = kDone;
  // Judge's report has no times, so the start is carried over.
  judged.StartedAt = report_.StartedAt;
  judged.FinishedAt = base::FormatRFC3339(clock_.Now());
  report_ = std::move(judged);
}

}  // namespace nettest
