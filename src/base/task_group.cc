/*
 * Runs each function on its own thread and moves tasks out of the locked list before joining them,
 * so no join holds the mutex.
 */
#include "base/task_group.h"

namespace base {

std::list<std::unique_ptr<TaskGroup::Task>> TaskGroup::TakeFinished() {
  std::list<std::unique_ptr<Task>> finished;
  MutexLock lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if ((*it)->finished) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  return finished;
}

void TaskGroup::Go(std::function<void()> fn) {
  for (auto& t : TakeFinished()) t->thread.join();
  auto task = std::make_unique<Task>();
  Task* raw = task.get();
  // Held until the push, so the list never shows a task whose `thread` is still unset.
  MutexLock lock(mu_);
  raw->thread = std::thread([raw, fn = std::move(fn)] {
    fn();
    raw->finished = true;
  });
  tasks_.push_back(std::move(task));
}

void TaskGroup::Wait() {
  // Repeats because a task being joined may itself call Go() and add another.
  for (;;) {
    std::list<std::unique_ptr<Task>> all;
    {
      MutexLock lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) t->thread.join();
  }
}

}  // namespace base
