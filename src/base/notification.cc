#include "base/notification.h"

namespace base {

void Notification::Notify() {
  MutexLock lock(mu_);
  notified_ = true;
  cv_.NotifyAll();
}

bool Notification::HasBeenNotified() const {
  MutexLock lock(mu_);
  return notified_;
}

bool Notification::Wait(const Context& ctx) const { return WaitFor(ctx, Duration::max()); }

bool Notification::WaitFor(const Context& ctx, Duration timeout) const {
  // The end is the earlier of the timeout and the context's deadline; nothing else wakes a
  // wait at a deadline.
  const SteadyClock::time_point now = SteadyClock::now();
  SteadyClock::time_point end = timeout >= SteadyClock::time_point::max() - now ? SteadyClock::time_point::max()
                                                                                 : now + timeout;
  if (const auto deadline = ctx.Deadline(); deadline && *deadline < end) end = *deadline;
  // The context's end is recorded by its callback rather than read under mu_: reading it may
  // end the context on this thread and run the callback, which takes mu_. The flag and the
  // registration are declared before the lock, so the registration is dropped after mu_ is
  // released (dropping it may wait for the callback) and before the flag goes.
  bool ended = false;
  Context::Registration wake = ctx.AfterDone([this, &ended] {
    MutexLock lock(mu_);
    ended = true;
    cv_.NotifyAll();
  });
  MutexLock lock(mu_);
  while (!notified_ && !ended) {
    if (end == SteadyClock::time_point::max()) {
      cv_.Wait(mu_);
    } else if (!cv_.WaitUntil(mu_, end) && SteadyClock::now() >= end) {
      break;
    }
  }
  return notified_;
}

}  // namespace base
