/*
 * Works out restart delays, doubling from one exit to the next.
 */
#include "connector/restart.h"

#include <algorithm>

namespace connector {

std::chrono::nanoseconds Backoff::Exited(base::Time at) {
  if (next_.count() == 0 || (!started_.IsZero() && at.Sub(started_) >= policy_.steady)) {
    next_ = policy_.first;
  } else {
    // With the default policy the delays run 5, 10, 20, 40, 80, 160, then 300 s, as 320 is cut.
    next_ = std::min(next_ * 2, policy_.most);
  }
  ++restarts_;
  return next_;
}

void Backoff::Reset() {
  next_ = std::chrono::nanoseconds(0);
  started_ = base::Time();
  restarts_ = 0;
}

}  // namespace connector
