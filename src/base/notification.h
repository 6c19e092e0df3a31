// A one-shot event: raised once, waited for by any number of threads with a bound or a
// context. Safe from any thread.
#pragma once

#include "base/context.h"
#include "base/mutex.h"

namespace base {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Raises the event; later calls change nothing.
  void Notify();
  bool HasBeenNotified() const;

  // Waits until the event is raised (true) or `ctx` ends, by cancellation or at its
  // deadline (false).
  bool Wait(const Context& ctx) const;
  // Waits until the event is raised (true), `timeout` passes or `ctx` ends (false).
  bool WaitFor(const Context& ctx, Duration timeout) const;
  bool WaitFor(Duration timeout) const { return WaitFor(Context::Background(), timeout); }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool notified_ GUARDED_BY(mu_) = false;
};

}  // namespace base
