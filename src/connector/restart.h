// When a client program that exited is started again: first after 5 s, each further time
// after twice the delay before, at most 5 minutes; a run that lasted 10 minutes brings the
// delay back to the start. A plain value: its owner guards it.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace connector {

struct RestartPolicy {
  std::chrono::nanoseconds first = std::chrono::seconds(5);
  std::chrono::nanoseconds most = std::chrono::minutes(5);
  std::chrono::nanoseconds steady = std::chrono::minutes(10);  // a run this long resets the delay
};

class Backoff {
 public:
  explicit Backoff(RestartPolicy policy = {}) : policy_(policy) {}
  // A run began at `at`.
  void Started(base::Time at) { started_ = at; }
  // The run that began last ended at `at`: the delay before the next start.
  std::chrono::nanoseconds Exited(base::Time at);
  // Back to the first delay (a new connection).
  void Reset();
  int restarts() const { return restarts_; }

 private:
  RestartPolicy policy_;
  base::Time started_;
  std::chrono::nanoseconds next_{0};
  int restarts_ = 0;
};

}  // namespace connector
