/*
 * Runs connection probes in background tasks and keeps one shared result per provider. Check
 * starts a task under the lock when one is due, waits for it outside the lock, then reads the
 * entry again; run makes the attempts unlocked and takes the lock only to publish the outcome. The
 * entry's notification doubles as the "check is running" flag, so concurrent requests join the
 * same check. Every attempt and pause hangs off one root context, which Close cancels.
 */
#include "connector/checker.h"

#include "connector/errors.h"

namespace connector {

using base::Error;

Checker::Checker(Probe probe, CheckerSettings settings)
    : Checker(std::move(probe), settings, base::WithCancel(base::Context::Background())) {}

Checker::Checker(Probe probe, CheckerSettings settings, std::pair<base::Context, base::CancelHandle> root)
    : probe_(std::move(probe)), settings_(settings), root_(root.first), cancel_(std::move(root.second)) {}

Checker::~Checker() {
  Close();
  // Cancelling first keeps this wait short: otherwise it could last through the remaining attempts
  // and their pauses. The tasks use this object's members, so they must end before those are
  // destroyed.
  tasks_.Wait();
}

void Checker::Close() { cancel_.Cancel(); }

base::Time Checker::now() const {
  return (settings_.Now != nullptr ? *settings_.Now : base::SystemClock()).Now();
}

std::shared_ptr<Checker::checkEntry> Checker::entry(const std::string& provider) {
  std::shared_ptr<checkEntry>& e = entries_[provider];
  if (!e) {
    e = std::make_shared<checkEntry>();
    e->result.Provider = provider;
    e->result.State = kCheckNotChecked;
  }
  return e;
}

CheckResult Checker::Check(const base::Context& ctx, const std::string& provider) {
  std::shared_ptr<base::Notification> running;
  {
    base::MutexLock lock(mu_);
    std::shared_ptr<checkEntry> e = entry(provider);
    const base::Time at = now();
    // With the default interval of 30 s, a check started at 0 s is reused at 29 s and may be
    // replaced at 30 s.
    if (!e->done && !e->unseen && (!e->started || at.Sub(*e->started) >= settings_.Interval)) {
      const int attempts = e->settled ? 1 : std::max(1, settings_.Retries);
      e->started = at;
      e->done = std::make_shared<base::Notification>();
      e->result.State = kCheckChecking;
      e->result.Code.clear();
      // The task shares ownership of the entry, so Reset can drop it from the map while run still
      // writes to it.
      tasks_.Go([this, e, provider, attempts] { run(e, provider, attempts); });
    }
    running = e->done;
  }
  if (running) (void)running->WaitFor(ctx, settings_.Accept);
  base::MutexLock lock(mu_);
  // Looked up again because a Reset during the wait may have replaced the entry.
  std::shared_ptr<checkEntry> e = entry(provider);
  if (!e->done) e->unseen = false;
  return e->result;
}

CheckResult Checker::Last(const std::string& provider) {
  base::MutexLock lock(mu_);
  return entry(provider)->result;
}

void Checker::Reset(const std::string& provider) {
  base::MutexLock lock(mu_);
  entries_.erase(provider);
}

ProbeResult Checker::attempt(const std::string& provider) {
  auto [ctx, cancel] = base::WithTimeout(root_, settings_.Timeout);
  ProbeResult r = probe_ ? probe_(ctx, provider) : ProbeResult{false, ErrNotConnected};
  // A time-out only when this attempt's own limit ran out, not when the checker closed.
  if (r.error && ctx.Err() == base::ErrDeadlineExceeded && !root_.Done()) {
    r.error = base::Coded("check_timeout", "the check took too long");
  }
  return r;
}

void Checker::run(const std::shared_ptr<checkEntry>& e, const std::string& provider, int attempts) {
  ProbeResult last{false, base::NewError("the checker was closed")};
  int made = 0;
  for (int i = 1; i <= attempts; ++i) {
    // A pause cut short by closing leaves the previous attempt's error as the outcome.
    if (i > 1 && root_.Wait(settings_.RetryDelay)) break;
    last = attempt(provider);
    made = i;
    if (!last.error) break;
  }
  base::MutexLock lock(mu_);
  e->result.Provider = provider;
  e->result.State = last.error ? kCheckFailed : kCheckOK;
  e->result.Code = last.error ? checkCode(last.error) : "";
  e->result.ExternalVerified = !last.error && last.externalVerified;
  e->result.CheckedAt = base::FormatRFC3339(now());
  e->result.Attempts = made;
  e->settled = true;
  e->unseen = true;
  // Waiters hold their own reference to the notification, so dropping it here is harmless to them.
  e->done->Notify();
  e->done.reset();
}

std::string checkCode(const Error& err) {
  const std::string code = base::ErrorCode(err);
  return code.empty() ? "check_failed" : code;
}

Probe StatusProbe(std::function<Status(const std::string&)> status_of) {
  return [status_of = std::move(status_of)](const base::Context&, const std::string& provider) {
    if (status_of(provider).State == kStateConnected) return ProbeResult{false, base::OK()};
    return ProbeResult{false, ErrNotConnected};
  };
}

}  // namespace connector
