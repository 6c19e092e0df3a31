/*
 * Holds the shared state behind contexts and ends it once, with one reason. A child of a living
 * parent other than the background one is entered in the parent's map, so CancelState can walk
 * down the tree, wake the waiters and run the callbacks. Err, which Wait falls back on, and
 * WithDeadline compare the clock and call CancelState themselves. Each state has its own mutex,
 * which is released before children are cancelled or callbacks run.
 */
#include "base/context.h"

#include <map>
#include <thread>

#include "base/mutex.h"

namespace base {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace detail {

struct ContextState {
  Mutex mu;
  CondVar cv;
  Error err GUARDED_BY(mu);
  // Weak, so a parent does not keep its children's states alive; the Context handles own them.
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
};

}  // namespace detail

namespace {

using detail::ContextState;

void CancelState(const std::shared_ptr<ContextState>& state, const Error& reason) {
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    MutexLock lock(state->mu);
    // The first reason stays, so a Cancel after a recorded deadline changes nothing.
    if (state->err) return;
    state->err = reason;
    // Both maps are emptied under the lock and used after it, since a child locks this mutex to
    // remove itself and a callback may call back into the context.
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
  // A child that ends by itself leaves its parent's map, so a long-lived parent does not collect
  // ended children. When the parent's end caused this, its map was already emptied and erase finds
  // nothing.
  if (auto parent = state->parent.lock()) {
    MutexLock lock(parent->mu);
    parent->children.erase(state->id_in_parent);
  }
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
  }
  if (!parent->background) {
    MutexLock lock(parent->mu);
    // A parent that has ended will not walk its map again, so the child starts out ended, with the
    // parent's reason.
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
  static CancelHandle Handle(const std::shared_ptr<ContextState>& state) { return CancelHandle(state); }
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
  if (!PastDeadline(*state_)) return base::OK();
  // CancelState takes the mutex, so the lock above must be gone. The reason is read again because
  // another thread may have cancelled first.
  CancelState(state_, ErrDeadlineExceeded);
  MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<SteadyClock::time_point> Context::Deadline() const { return state_->deadline; }

Error Context::Wait(Duration timeout) const {
  SteadyClock::time_point end = SteadyClock::now() + timeout;
  // With a timeout of 5 s and a deadline 2 s away, the wait ends after 2 s and Err() below reports
  // ErrDeadlineExceeded.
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
  // Ids start at 1, so 0 means the context had already ended. `fn` was not moved in that case, and
  // it runs here without the lock.
  if (id == 0) {
    fn();
    return Registration();
  }
  return Registration(state_, id);
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  // Id 0 marks an empty registration, so the destructor of the moved-from one removes nothing.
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
        // Waiting lets go of the mutex, which CancelState needs in order to clear `firing`.
        state->cv.Wait(state->mu);
      }
    }
  }
  id_ = 0;
  state_.reset();
}

CancelHandle& CancelHandle::operator=(CancelHandle&& other) noexcept {
  if (this != &other) {
    // The context held so far is cancelled before the handle lets go of it, as if the handle had
    // been destroyed.
    Cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CancelHandle::Cancel() const {
  if (auto s = state_.lock()) CancelState(s, ErrCanceled);
}

std::pair<Context, CancelHandle> WithCancel(const Context& parent) {
  auto state = NewChild(ContextFactory::State(parent), std::nullopt);
  return {ContextFactory::Make(state), ContextFactory::Handle(state)};
}

std::pair<Context, CancelHandle> WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  auto state = NewChild(ContextFactory::State(parent), deadline);
  // A deadline already past ends the child before it is returned. A child that started out ended
  // keeps its parent's reason.
  if (PastDeadline(*state)) CancelState(state, ErrDeadlineExceeded);
  return {ContextFactory::Make(state), ContextFactory::Handle(state)};
}

std::pair<Context, CancelHandle> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

}  // namespace base
