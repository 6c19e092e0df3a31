// Cancellation contexts: a cancel signal and an optional deadline handed down a call tree.
// Every blocking wait in the project takes a Context and ends when it does. A Context is a
// cheap handle; all operations are safe from any thread. Deadlines are observed by the
// waits themselves (no timer thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using SteadyClock = std::chrono::steady_clock;
using Duration = SteadyClock::duration;

// The reasons a context ends. Err() returns one of these two sentinels.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // Success while the context lives; ErrCanceled or ErrDeadlineExceeded once it ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // The time at which the context ends by itself, if any (the earliest of its ancestors').
  std::optional<SteadyClock::time_point> Deadline() const;

  // Blocks until the context ends or `timeout` has passed, whichever comes first. Returns
  // Err(): success means the full timeout passed with the context alive.
  Error Wait(Duration timeout) const;

  // Runs `fn` once when the context is cancelled (by its own handle or an ancestor's), on the
  // thread that cancels it, or at once on this thread when it has already ended. A deadline
  // alone does not run `fn`: nothing watches the clock, so a wait that cares about the
  // deadline bounds itself by Deadline(). `fn` must not block. The returned handle removes
  // `fn` when destroyed, so `fn` never runs after that destruction returns.
  class Registration;
  [[nodiscard]] Registration AfterDone(std::function<void()> fn) const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  ~Registration();

 private:
  friend class Context;
  Registration(std::weak_ptr<detail::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  void Reset();
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// Ends a context made by WithCancel, WithTimeout or WithDeadline when it goes out of scope,
// so no way out of an operation can forget it; Cancel() ends it earlier. Cancel() may be
// called repeatedly and from any thread while the handle lives. Movable, not copyable.
class CancelHandle {
 public:
  CancelHandle() = default;
  CancelHandle(CancelHandle&& other) noexcept = default;
  CancelHandle& operator=(CancelHandle&& other) noexcept;
  ~CancelHandle() { Cancel(); }

  void Cancel() const;

 private:
  friend struct ContextFactory;
  explicit CancelHandle(std::weak_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::weak_ptr<detail::ContextState> state_;
};

// A child that ends when the parent does or when the handle cancels it.
[[nodiscard]] std::pair<Context, CancelHandle> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or at the parent's, when that is earlier).
[[nodiscard]] std::pair<Context, CancelHandle> WithDeadline(const Context& parent,
                                                            SteadyClock::time_point deadline);
[[nodiscard]] std::pair<Context, CancelHandle> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for `d` unless the context ends first; returns the context's error in that case.
inline Error SleepFor(const Context& ctx, Duration d) { return ctx.Wait(d); }

}  // namespace base
