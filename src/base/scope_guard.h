// Scope guards: run cleanup on every way out of a scope. Cleanups runs a stack of undo steps
// in reverse order of registration. Owned by one thread.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace base {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) fn_();
  }
  void Dismiss() { active_ = false; }

 private:
  F fn_;
  bool active_ = true;
};

// Undo steps of a multi-step start-up: each step registered once it is done, all run in
// reverse order when the stack is destroyed or Run() is called.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { Run(); }

  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace base
