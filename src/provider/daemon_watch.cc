/*
 * Runs a background task that calls a supplied step again and again, and keeps the last published
 * status and the time of a pending restart. Watch starts the task; Publish stores a status that
 * Shown hands out without running a step. Schedule sets the restart time, which shortens the
 * task's next wait, and Due reports that it has come, while the start itself is left to the
 * caller. One lock guards this shared state and is not held while the step runs.
 */
#include "provider/daemon_watch.h"

#include <algorithm>

#include "base/resident.h"
#include "connector/log.h"

namespace provider {

namespace {

constexpr const char* kPhaseRestartWait = "restart-wait";

}  // namespace

std::string exitReason(const std::shared_ptr<connector::ClientOutput>& output,
                       const std::vector<connector::OutputReason>& reasons, const std::string& who) {
  std::string code;
  if (output) {
    code = output->Reason(reasons);
    output->Flush(who);
  }
  connector::Logf("{} exited{}", who, code.empty() ? "" : " (" + code + ")");
  return code;
}

daemonWatch::daemonWatch(std::string who, const base::Clock& clock, connector::Status shown)
    : who_(std::move(who)), now_(clock) {
  base::MutexLock lock(mu_);
  shown_ = std::move(shown);
}

daemonWatch::~daemonWatch() {
  // The task loops until its context is cancelled, so waiting for it first could block forever.
  End();
  tasks_.Wait();
}

void daemonWatch::Watch(Step step, std::chrono::milliseconds moving, std::chrono::milliseconds steady) {
  base::MutexLock lock(mu_);
  live_ = true;
  // While a task runs, a second Watch sets live_ but drops its own step and intervals.
  if (watching_) return;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = std::move(cancel);
  watching_ = true;
  tasks_.Go([this, ctx = ctx, step = std::move(step), moving, steady] { run(ctx, step, moving, steady); });
}

void daemonWatch::run(const base::Context& ctx, const Step& step, std::chrono::milliseconds moving,
                      std::chrono::milliseconds steady) {
  std::chrono::nanoseconds wait = moving;
  while (!ctx.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
    // Runs without mu_, so the step may itself call Publish, Due or Schedule, which take it.
    const connector::Status s = step(ctx);
    base::WorkDone();
    if (ctx.Done()) return;
    wait = s.State == connector::kStateConnected ? steady : moving;
    base::MutexLock lock(mu_);
    if (waiting_) {
      // With a usual wait of 2 s and a restart due in 500 ms, the next step comes after 500 ms. An
      // overdue restart gives a negative time, which the 1 ms floor keeps from turning into a busy
      // loop.
      wait = std::max(std::min(wait, at_.Sub(now_.Now())), std::chrono::nanoseconds(std::chrono::milliseconds(1)));
    }
  }
}

void daemonWatch::End() {
  base::MutexLock lock(mu_);
  cancel_.Cancel();
  // Lets a later Watch start a new task even while the old one finishes its step.
  watching_ = false;
  waiting_ = false;
  live_ = false;
}

bool daemonWatch::Live() const {
  base::MutexLock lock(mu_);
  return live_;
}

void daemonWatch::Publish(const connector::Status& s) {
  base::MutexLock lock(mu_);
  shown_ = s;
}

connector::Status daemonWatch::Shown() const {
  base::MutexLock lock(mu_);
  return shown_;
}

void daemonWatch::NewRun(const connector::RestartPolicy& policy) {
  base::MutexLock lock(mu_);
  backoff_ = connector::Backoff(policy);
  waiting_ = false;
}

void daemonWatch::Started() {
  base::MutexLock lock(mu_);
  backoff_.Started(now_.Now());
  waiting_ = false;
}

void daemonWatch::Schedule(const std::string& code) {
  base::MutexLock lock(mu_);
  const base::Time now = now_.Now();
  waiting_ = true;
  code_ = code;
  at_ = now.Add(backoff_.Exited(now));
  connector::Logf("{}: starting again at {}", who_, base::FormatRFC3339(at_));
}

bool daemonWatch::Waiting() const {
  base::MutexLock lock(mu_);
  return waiting_;
}

bool daemonWatch::Due() const {
  base::MutexLock lock(mu_);
  return waiting_ && now_.Now() >= at_;
}

void daemonWatch::Clear() {
  base::MutexLock lock(mu_);
  waiting_ = false;
}

bool daemonWatch::ShowWait(connector::Status& s) const {
  base::MutexLock lock(mu_);
  if (!waiting_) return false;
  s.State = connector::kStateConnecting;
  s.Phase = kPhaseRestartWait;
  s.Code = code_;
  s.Deadline = at_;
  return true;
}

}  // namespace provider
