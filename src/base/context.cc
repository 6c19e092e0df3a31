#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace base {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace detail {

struct ContextState {
  Mutex mu;
  CondVar cv;
  Error err GUARDED_BY(mu);
  std::map<uint64_t, std::weak_ptr<ContextState>> children GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  // Set while the callbacks run, so a removal can wait for a callback in flight.
  bool firing GUARDED_BY(mu) = false;
  std::thread::id firing_thread GUARDED_BY(mu);

  // Fixed at construction.
  bool background = false;
  std::optional<SteadyClock::time_point> deadline;
  std::weak_ptr<ContextState> parent;
  uint64_t id_in_parent = 0;
  bool timed = false;
};

}  // namespace detail

namespace {

using detail::ContextState;

void CancelState(const std::shared_ptr<ContextState>& state, const Error& reason);

// One thread ends every context whose deadline passes. It starts with the first deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(SteadyClock::time_point at, const std::shared_ptr<ContextState>& state) {
    MutexLock lock(mu_);
    queue_.emplace(at, state);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.NotifyAll();
  }

  void Remove(SteadyClock::time_point at, const ContextState* state) {
    MutexLock lock(mu_);
    auto [first, last] = queue_.equal_range(at);
    for (auto it = first; it != last; ++it) {
      if (auto s = it->second.lock(); !s || s.get() == state) {
        queue_.erase(it);
        return;
      }
    }
  }

  ~DeadlineTimer() {
    {
      MutexLock lock(mu_);
      stop_ = true;
      cv_.NotifyAll();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  DeadlineTimer() = default;

  void Loop() {
    MutexLock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto it = queue_.begin();
      if (it->first > SteadyClock::now()) {
        cv_.WaitUntil(mu_, it->first);
        continue;
      }
      std::shared_ptr<ContextState> state = it->second.lock();
      queue_.erase(it);
      if (!state) continue;
      mu_.Unlock();
      CancelState(state, ErrDeadlineExceeded);
      mu_.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<SteadyClock::time_point, std::weak_ptr<ContextState>> queue_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

void CancelState(const std::shared_ptr<ContextState>& state, const Error& reason) {
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    MutexLock lock(state->mu);
    if (state->err) return;
    state->err = reason;
    children.swap(state->children);
    callbacks.swap(state->callbacks);
    state->firing = !callbacks.empty();
    state->firing_thread = std::this_thread::get_id();
    state->cv.NotifyAll();
  }
  for (auto& [id, weak] : children) {
    if (auto child = weak.lock()) CancelState(child, reason);
  }
  for (auto& [id, fn] : callbacks) fn();
  if (!callbacks.empty()) {
    MutexLock lock(state->mu);
    state->firing = false;
    state->cv.NotifyAll();
  }
  if (auto parent = state->parent.lock()) {
    MutexLock lock(parent->mu);
    parent->children.erase(state->id_in_parent);
  }
  if (state->timed) DeadlineTimer::Get().Remove(*state->deadline, state.get());
}

bool PastDeadline(const ContextState& state) {
  return state.deadline && SteadyClock::now() >= *state.deadline;
}

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent,
                                       std::optional<SteadyClock::time_point> deadline) {
  auto child = std::make_shared<ContextState>();
  child->deadline = parent->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) {
    child->deadline = deadline;
    child->timed = true;
  }
  if (!parent->background) {
    MutexLock lock(parent->mu);
    if (parent->err) {
      MutexLock child_lock(child->mu);
      child->err = parent->err;
      return child;
    }
    child->id_in_parent = parent->next_id++;
    parent->children.emplace(child->id_in_parent, child);
    child->parent = parent;
  }
  return child;
}

}  // namespace

struct ContextFactory {
  static Context Make(std::shared_ptr<ContextState> state) { return Context(std::move(state)); }
  static const std::shared_ptr<ContextState>& State(const Context& ctx) { return ctx.state_; }
};

Context Context::Background() {
  static const std::shared_ptr<ContextState> state = [] {
    auto s = std::make_shared<ContextState>();
    s->background = true;
    return s;
  }();
  return Context(state);
}

Error Context::Err() const {
  {
    MutexLock lock(state_->mu);
    if (state_->err) return state_->err;
  }
  if (!PastDeadline(*state_)) return Error();
  CancelState(state_, ErrDeadlineExceeded);
  MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<SteadyClock::time_point> Context::Deadline() const { return state_->deadline; }

Error Context::Wait(Duration timeout) const {
  SteadyClock::time_point end = SteadyClock::now() + timeout;
  if (state_->deadline && *state_->deadline < end) end = *state_->deadline;
  {
    MutexLock lock(state_->mu);
    while (!state_->err) {
      if (!state_->cv.WaitUntil(state_->mu, end) && SteadyClock::now() >= end) break;
    }
    if (state_->err) return state_->err;
  }
  return Err();
}

Context::Registration Context::AfterDone(std::function<void()> fn) const {
  uint64_t id = 0;
  {
    MutexLock lock(state_->mu);
    if (!state_->err) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
    }
  }
  if (id == 0) {
    fn();
    return Registration();
  }
  return Registration(state_, id);
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    MutexLock lock(state->mu);
    if (state->callbacks.erase(id_) == 0) {
      // Already taken for running: wait until it has run, unless this is that very callback.
      while (state->firing && state->firing_thread != std::this_thread::get_id()) {
        state->cv.Wait(state->mu);
      }
    }
  }
  id_ = 0;
  state_.reset();
}

namespace {
CancelFunc MakeCancel(const std::shared_ptr<ContextState>& state) {
  std::weak_ptr<ContextState> weak = state;
  return [weak] {
    if (auto s = weak.lock()) CancelState(s, ErrCanceled);
  };
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = NewChild(ContextFactory::State(parent), std::nullopt);
  return {ContextFactory::Make(state), MakeCancel(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  auto state = NewChild(ContextFactory::State(parent), deadline);
  if (state->timed) {
    if (PastDeadline(*state)) {
      CancelState(state, ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*state->deadline, state);
    }
  }
  return {ContextFactory::Make(state), MakeCancel(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

}  // namespace base
