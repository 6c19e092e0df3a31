// Termination signals are blocked in every thread (block them in main before any thread
// starts) and consumed in one place through a signalfd, so no thread is interrupted at
// random and children can be started with a clean mask. Not thread-safe: one owner.
#pragma once

#include <signal.h>

#include "base/fd.h"

namespace base {

// The signals the daemon consumes itself: SIGTERM and SIGINT.
sigset_t TerminationSignals();

// Blocks the termination signals in the calling thread; threads started afterwards inherit
// the mask. Also ignores SIGPIPE, so a write to a closed peer fails with EPIPE instead.
Error BlockTerminationSignals();

// A subscription to the termination signals. While it exists, a pending or arriving signal
// makes its descriptor readable.
class SignalSubscription {
 public:
  static Result<SignalSubscription> Subscribe();
  int Fd() const { return fd_.Get(); }
  // Consumes one pending signal; returns its number or 0 when none is pending.
  int Take();
  // Waits up to `ms` for a signal; true when one is pending (it stays pending).
  bool Arrives(int ms) const;

 private:
  explicit SignalSubscription(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace base
