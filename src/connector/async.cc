#include "connector/async.h"

#include "base/strings.h"
#include "connector/errors.h"
#include "connector/log.h"

namespace connector {

using base::Error;
using base::SteadyClock;

// One job. The job's task is the only writer of status, err and done; readers take status
// and err only after done was raised.
struct Async::mutation {
  // Set for disconnect and forget jobs. It selects the busy error and tells awaitJob that there is
  // no deadline to wait by.
  bool stop = false;
  bool forget = false;  // a stop job that forgets its provider
  // Empty for a disconnect of all providers.
  std::string provider;
  connector::Status snapshot;  // fixed before the job becomes visible
  base::Context ctx = base::Context::Background();  // a connect job's: its limit, or cancelled
  base::CancelHandle cancel;                         // cancels ctx
  bool canceled = false;  // guarded by Async::mu_
  base::Notification done;
  connector::Status status;
  Error err;

  Error busy() const { return stop ? ErrDisconnectBusy : ErrConnectBusy; }
};

Status withState(const Status& status, const std::string& provider, const std::string& state,
                 const std::string& code) {
  Status out = status;
  bool matched = false;
  for (Status& entry : out.Connections) {
    if (entry.Provider == provider) {
      entry.State = state;
      entry.Code = code;
      matched = true;
    }
  }
  if (out.Provider == provider) {
    out.State = state;
    out.Code = code;
    matched = true;
  }
  // Example: "tailscale" against entries for cloudflare, ipv6 and netbird matches nothing, so it
  // becomes a fourth entry.
  if (!matched) {
    Status entry;
    entry.Provider = provider;
    entry.State = state;
    entry.Code = code;
    out.Connections.push_back(std::move(entry));
  }
  return out;
}

Status disconnecting(const Status& status, const std::string& provider) {
  if (!provider.empty()) return withState(status, provider, kStateDisconnecting, "");
  Status out = status;
  // Each mark replaces `out`, so the calls below walk the untouched input; iterating over
  // out.Connections would leave the loop on freed entries. An entry without a provider is skipped
  // because withState could match or append a nameless one.
  auto mark = [&out](const Status& s) {
    if (s.Provider.empty() || s.State == kStateDisconnected) return;
    out = withState(out, s.Provider, kStateDisconnecting, "");
  };
  mark(status);
  for (const Status& entry : status.Connections) mark(entry);
  return out;
}

namespace {

// `status` with "forgot" on the entries of `provider` (and on the status itself when it is
// that provider's).
Status withForgot(Status status, const std::string& provider, const Forgot& forgot) {
  for (Status& entry : status.Connections) {
    if (entry.Provider == provider) entry.Forgot = forgot;
  }
  if (status.Provider == provider) status.Forgot = forgot;
  return status;
}

// The state `provider` shows in `status`: its entry's, else the status's own when it is that
// provider's, else "".
std::string stateOf(const Status& status, const std::string& provider) {
  for (const Status& entry : status.Connections) {
    if (entry.Provider == provider) return entry.State;
  }
  return status.Provider == provider ? status.State : "";
}

}  // namespace

void logOutcome(const std::string& operation, const Error& err, std::chrono::nanoseconds elapsed) {
  const std::string took = base::FormatDuration(base::RoundDuration(elapsed, std::chrono::milliseconds(10)));
  if (!err) {
    Logf("{} ok in {}", operation, took);
  } else if (base::Is(err, ErrConnectCanceled)) {
    Logf("{} canceled in {}", operation, took);
  } else {
    // The line is written even when the error has no code: an error "boom" gives `code=
    // reason="boom"`.
    Logf("{} failed in {}: code={} reason={}", operation, took, ErrorCode(err), base::Quote(err.message()));
  }
}

Async::Async(Controller& inner) : inner_(inner), root_(base::Context::Background()) {
  std::tie(root_, cancel_root_) = base::WithCancel(base::Context::Background());
}

Async::~Async() {
  // Cancel before waiting: connect and forget contexts derive from root_, so this asks them to end
  // early. A disconnect has no context and is waited for until it returns.
  cancel_root_.Cancel();
  tasks_.Wait();
}

// Returns nothing, so the caller goes on whether or not the job ended. The connect deadline counts
// from the job's start: with the defaults it is 120 s + 30 s = 150 s, so a wait begun 100 s in
// lasts at most 50 s.
void Async::awaitJob(const mutation& job) {
  if (!job.stop) {
    // A connect job ends by its limit; one that ignores its context is awaited a while longer.
    const base::SteadyClock::time_point deadline =
        job.ctx.Deadline().value_or(base::SteadyClock::now()) + Overrun;
    auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
    if (!job.done.Wait(ctx)) Logf("connect {} still running past its limit", job.provider);
    return;
  }
  // A disconnect has no limit of its own: its providers' stops are bounded.
  (void)job.done.Wait(base::Context::Background());
}

// A disconnect takes the slot while the connect it cancelled is still running. Without the
// comparison that connect would, on ending, clear the disconnect's slot and let another job start
// beside it.
void Async::release(const std::shared_ptr<mutation>& job) {
  if (job_ == job) job_.reset();
}

// Call only after done was raised, which is why status and err are read without mu_. The job
// stored its failure mark before raising done, so the erase here removes it: a caller who receives
// the error directly leaves no mark behind.
StatusResult Async::settled(const std::shared_ptr<mutation>& job, const std::vector<std::string>& providers) {
  {
    base::MutexLock lock(mu_);
    for (const std::string& p : providers) failed_.erase(p);
  }
  return {job->status, job->err};
}

StatusResult Async::Connect(const base::Context& ctx, const Request& request) {
  const std::string provider = ConnectProvider(request);
  auto job = std::make_shared<mutation>();
  base::Context job_ctx = base::Context::Background();
  {
    base::MutexLock lock(mu_);
    // The check and the claim of job_ below share one critical section, so two simultaneous
    // requests cannot both find the slot free.
    if (job_) return {connector::Status{}, job_->busy()};
    failed_.erase(provider);
    forgot_.erase(provider);
    std::tie(job->ctx, job->cancel) = base::WithTimeout(root_, Limit);
    job_ctx = job->ctx;
    job->provider = provider;
    // Prefers the last status read, which avoids asking the inner controller while mu_ is held; it
    // is asked just when no status was read yet.
    const connector::Status base = last_ ? *last_ : inner_.Status();
    job->snapshot = withState(base, provider, kStateConnecting, "");
    job_ = job;
  }
  // The task gets the job's context, not the caller's, so a caller that leaves ends its wait but
  // not the connect. The request is copied because the task can outlive the caller's reference.
  tasks_.Go([this, job_ctx, job, request] { run(job_ctx, job, request); });
  if (job->done.WaitFor(ctx, Accept)) return settled(job, {provider});
  return {job->snapshot, base::OK()};
}

void Async::run(base::Context ctx, std::shared_ptr<mutation> job, Request request) {
  Logf("connect {} accepted", job->provider);
  const auto start = SteadyClock::now();
  StatusResult result = inner_.Connect(ctx, request);
  const auto elapsed = SteadyClock::now() - start;
  {
    base::MutexLock lock(mu_);
    // A disconnect or Stop cancelled it; running into Limit alone keeps the inner error.
    if (result.error && (job->canceled || root_.Done())) result.error = ErrConnectCanceled;
    job->status = std::move(result.status);
    job->err = result.error;
    // A cancellation is what someone asked for, so it leaves no failure mark.
    if (job->err && !base::Is(job->err, ErrConnectCanceled)) failed_[job->provider] = job->err;
    release(job);
  }
  logOutcome("connect " + job->provider, job->err, elapsed);
  // Raised after release(), so a caller woken by it does not find this job still in the slot.
  job->done.Notify();
  // The outcome is already fixed here, so cancelling the context cannot turn it into a
  // cancellation.
  job->cancel.Cancel();
}

connector::Status Async::Status() {
  {
    base::MutexLock lock(mu_);
    if (job_) return job_->snapshot;
  }
  connector::Status s = inner_.Status();
  // A job may have run while the selection was read (which waits for its lock): the marks are
  // taken now, under the hold that sees whether one still runs, so a failure that a finished
  // connect cleared is never laid over that connect's result.
  base::MutexLock lock(mu_);
  if (job_) return job_->snapshot;
  last_ = s;
  for (const auto& [provider, err] : failed_) {
    std::string code = ErrorCode(err);
    if (code.empty()) code = "start_failed";
    s = withState(s, provider, kStateFailed, code);
  }
  for (const auto& [provider, forgot] : forgot_) s = withForgot(std::move(s), provider, forgot);
  return s;
}

StatusResult Async::Disconnect() { return disconnect(""); }

StatusResult Async::DisconnectProvider(const std::string& provider) {
  if (!inner_.HasDisconnectProvider()) return {connector::Status{}, ErrScopedDisconnectUnavailable};
  return disconnect(provider);
}

// Decides under mu_ whether to join the running disconnect, refuse, or take the slot, and replies
// after unlocking because Status() locks mu_ itself.
StatusResult Async::disconnect(const std::string& provider) {
  enum class Refusal { kNone, kCovered, kDisconnectBusy, kConnectBusy };
  Refusal refusal = Refusal::kNone;
  std::shared_ptr<mutation> running, canceled;
  auto job = std::make_shared<mutation>();
  {
    base::MutexLock lock(mu_);
    // Tested before the plain disconnect case, since a forget also has stop set but covers no
    // disconnect, not even one of its own provider.
    if (job_ && job_->forget) {
      refusal = Refusal::kDisconnectBusy;
    } else if (job_ && job_->stop) {
      running = job_;
      // A running "disconnect all" covers any request; one of "ipv6" covers "ipv6" but neither
      // "tailscale" nor all.
      const bool covers = running->provider.empty() || running->provider == provider;
      refusal = covers ? Refusal::kCovered : Refusal::kDisconnectBusy;
    } else if (job_ && !provider.empty() && provider != job_->provider) {
      refusal = Refusal::kConnectBusy;
    } else {
      connector::Status x;
      if (job_) {
        // A disconnect of this provider or of all cancels the running connect.
        canceled = job_;
        // Set under mu_, where run() reads it, so the connect's error is reported as a
        // cancellation and not as a failure.
        canceled->canceled = true;
        canceled->cancel.Cancel();
        // Built on the connect's snapshot, so the provider goes from "connecting" straight to
        // "disconnecting".
        x = canceled->snapshot;
      } else {
        x = last_ ? *last_ : inner_.Status();
      }
      job->stop = true;
      job->provider = provider;
      job->snapshot = disconnecting(x, provider);
      job_ = job;
    }
  }
  switch (refusal) {
    case Refusal::kCovered:
      return {running->snapshot, base::OK()};
    case Refusal::kDisconnectBusy:
      return {Status(), ErrDisconnectBusy};
    case Refusal::kConnectBusy:
      return {Status(), ErrConnectBusy};
    case Refusal::kNone:
      break;
  }
  tasks_.Go([this, canceled, job] { stop(canceled, job); });
  // Accept also spans the wait for a cancelled connect, so a connect slow to end leads to the
  // provisional answer.
  if (job->done.WaitFor(Accept)) return settled(job, stopping(job->snapshot));
  return {job->snapshot, base::OK()};
}

void Async::stop(std::shared_ptr<mutation> canceled, std::shared_ptr<mutation> job) {
  // The disconnect starts only once the connect it cancelled has finished.
  if (canceled) awaitJob(*canceled);
  // The providers the snapshot shows as disconnecting; the same list is marked below if the
  // disconnect fails.
  const std::vector<std::string> covered = stopping(job->snapshot);
  {
    base::MutexLock lock(mu_);
    // Disconnecting all also drops marks of providers outside `covered`, such as one the snapshot
    // shows as disconnected.
    if (job->provider.empty()) failed_.clear();
    for (const std::string& p : covered) failed_.erase(p);
  }
  const auto start = SteadyClock::now();
  StatusResult result;
  if (job->provider.empty()) {
    result = inner_.Disconnect();
  } else {
    result = inner_.DisconnectProvider(job->provider);
  }
  logOutcome(job->provider.empty() ? "disconnect all" : "disconnect " + job->provider, result.error,
             SteadyClock::now() - start);
  {
    base::MutexLock lock(mu_);
    job->status = std::move(result.status);
    job->err = result.error;
    if (job->err) {
      // There is one error for the whole disconnect, so it is recorded for each covered provider.
      for (const std::string& p : covered) failed_[p] = job->err;
    }
    release(job);
  }
  job->done.Notify();
}

StatusResult Async::Forget(const base::Context& ctx, const std::string& provider) {
  if (!inner_.HasForget()) return {connector::Status{}, ErrForgetUnavailable};
  // Checked before the state: a provider being disconnected should answer busy, not
  // ErrConnectionEnabled.
  Error busy;
  {
    base::MutexLock lock(mu_);
    if (job_) busy = job_->busy();
  }
  if (busy) return {Status(), busy};
  // Connected, on its way, or failed (here or in the selection): a disconnect comes first.
  const connector::Status now = Status();
  // A provider with no entry gives "" and is accepted like a disconnected one.
  if (const std::string state = stateOf(now, provider); !state.empty() && state != kStateDisconnected) {
    return {now, ErrConnectionEnabled};
  }
  auto job = std::make_shared<mutation>();
  base::Context job_ctx = base::Context::Background();
  {
    base::MutexLock lock(mu_);
    // Checked again because mu_ was free while Status() ran and another job may have taken the
    // slot.
    if (job_) return {connector::Status{}, job_->busy()};
    job->stop = true;
    job->forget = true;
    job->provider = provider;
    // Has no time limit; cancelling root_, by Stop or the destructor, ends it early.
    std::tie(job->ctx, job->cancel) = base::WithCancel(root_);
    job_ctx = job->ctx;
    connector::Status snapshot = withState(now, provider, kStateDisconnecting, "");
    for (connector::Status& entry : snapshot.Connections) {
      if (entry.Provider == provider) entry.Phase = kPhaseForgetting;
    }
    if (snapshot.Provider == provider) snapshot.Phase = kPhaseForgetting;
    job->snapshot = std::move(snapshot);
    job_ = job;
  }
  tasks_.Go([this, job_ctx, job] { forget(job_ctx, job); });
  // settled() is not needed, as a forget stores no failure mark.
  if (job->done.WaitFor(ctx, Accept)) return {job->status, job->err};
  return {job->snapshot, base::OK()};
}

void Async::forget(base::Context ctx, std::shared_ptr<mutation> job) {
  const auto start = SteadyClock::now();
  StatusResult result = inner_.Forget(ctx, job->provider);
  logOutcome("forget " + job->provider, result.error, SteadyClock::now() - start);
  {
    base::MutexLock lock(mu_);
    // The provider stays disconnected whatever happened: a failed forget is the answer's, and
    // what it did is the provider's.
    if (result.status.Forgot) {
      // Copied out first because the status holding it is moved from below. withForgot then places
      // it on the provider's entry, where Status() shows it too.
      const connector::Forgot forgot = *result.status.Forgot;
      forgot_[job->provider] = forgot;
      result.status = withForgot(std::move(result.status), job->provider, forgot);
    }
    job->status = std::move(result.status);
    job->err = result.error;
    release(job);
  }
  job->done.Notify();
  job->cancel.Cancel();
}

// Runs on the caller's thread without taking the job slot, so Accept and Limit do not apply.
Error Async::Restore(const base::Context& ctx) {
  return inner_.Restore(ctx);
}

// Cancels first so a running connect or forget ends early, then waits without mu_, which the job
// needs to finish. A cancelled connect whose slot went to a disconnect is waited for through that
// disconnect.
Error Async::Stop() {
  cancel_root_.Cancel();
  std::shared_ptr<mutation> running;
  {
    base::MutexLock lock(mu_);
    running = job_;
  }
  if (running) awaitJob(*running);
  return inner_.Stop();
}

}  // namespace connector
