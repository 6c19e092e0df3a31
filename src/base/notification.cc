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

bool Notification::WaitFor(const Context& ctx, Duration timeout) const {
  const SteadyClock::time_point end = SteadyClock::now() + timeout;
  // Wake the waiters when the context ends. The registration is declared before the lock, so
  // it is dropped after mu_ is released: dropping it may wait for the callback, which takes mu_.
  Context::Registration wake = ctx.AfterDone([this] {
    MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  MutexLock lock(mu_);
  while (!notified_ && !ctx.Done()) {
    if (!cv_.WaitUntil(mu_, end) && SteadyClock::now() >= end) break;
  }
  return notified_;
}

}  // namespace base
