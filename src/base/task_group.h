// Background tasks that are always joined: Go() starts a thread, Wait() joins every one.
// Finished threads are joined on the next Go(), so a long-lived group does not grow.
// Safe from any thread, but Wait() must not be called from one of the group's own tasks.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "base/mutex.h"

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void()> fn);
  // Joins every task started so far.
  void Wait();

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  std::list<std::unique_ptr<Task>> TakeFinished();

  Mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_ GUARDED_BY(mu_);
};

}  // namespace base
