#include "binaries/service.h"

#include "binaries/client.h"

namespace binaries {

using base::Error;
using base::Result;
namespace http = httpd::http;

const Error ErrServiceStopped = base::NewError("binary service stopped");
const Error ErrUnknownAction = base::NewError("unknown binary action");
const Error ErrInvalidRequest = base::NewError("invalid binary request");
const Error ErrShutdownIncomplete = base::NewError("binary worker shutdown incomplete");

namespace {

constexpr size_t kBodyLimit = 1025;

struct request {
  std::string Product;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("product", self.Product, json::kRequired);
  }
};


httpd::Reply Answer(const reply& r) {
  httpd::Reply out;
  out.response.result(http::status::ok);
  out.response.set(http::field::content_type, "application/json");
  out.response.body() = json::Encode(r) + "\n";
  return out;
}

}  // namespace

Service::Service(Manager& manager, InstalledHook hook, const base::Clock& clock)
    : manager_(manager), hook_(std::move(hook)), clock_(clock), ctx_(base::Context::Background()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Service::~Service() {
  (void)Close();  // the worker is joined below whatever Close reports
  worker_.Wait();
}

// A stored rate limit that has not run out yet.
bool Service::retryAhead(const Status& s) const {
  if (s.RetryAt.empty()) return false;
  Result<base::Time> at = base::ParseRFC3339(s.RetryAt);
  return at.ok() && clock_.Now() < *at;
}

Result<Status> Service::status(const std::string& product) {
  base::MutexLock lock(mu_);
  // The stored state and the job are read under one hold of mu_, which the worker takes to end
  // a job: a finished job is never shown over the state from before it. The manager's status
  // never waits for its lock, so this stays short.
  Result<Status> s = manager_.Status(product);
  if (!s.ok()) return s.error();
  if (CurrentVersion) s->RuntimeVersion = CurrentVersion(product);
  // The runtime still uses another version than the installed one (a switch that failed, also
  // before a restart): "update" makes the switch again.
  if (!s->RuntimeVersion.empty() && !s->Current.empty() && s->RuntimeVersion != s->Current) s->UpdateAvailable = true;
  const auto it = jobs_.find(product);
  if (it == jobs_.end()) return s;
  const job& j = it->second;
  s->Busy = j.active;
  if (j.active) {
    if (s->Phase == kPhaseIdle || s->Phase == kPhaseReady || s->Phase == kPhaseFailed) s->Phase = kPhaseQueued;
    if (s->Phase == kPhaseDownloading) {
      s->Received = j.received;
      s->Expected = j.expected;
    }
  } else if (!j.lastError.empty()) {
    s->Phase = kPhaseFailed;
    s->Error = j.lastError;
    if (!j.lastCode.empty()) s->ErrorCode = j.lastCode;
  }
  return s;
}

Result<Status> Service::Call(const base::Context& ctx, const std::string& action, const std::string& product) {
  if (Error err = ctx.Err()) return err;
  if (Error err = validProduct(product)) return err;
  if (action == "status") return status(product);
  if (action != "check" && action != "update" && action != "rollback") return ErrUnknownAction;
  Result<Status> stored = manager_.Status(product);
  if (action == "rollback" && stored.ok() && stored->Previous.empty()) return ErrNoPrevious;
  if (action == "rollback" && stored.ok() && !supportedVersion(product, stored->Previous)) return ErrTooOld;
  // While a refused feed's retry time lies ahead, asking again would only prolong the refusal.
  if (action != "rollback" && stored.ok() && retryAhead(*stored)) return status(product);
  {
    base::MutexLock lock(mu_);
    if (closed_) return ErrServiceStopped;
    job& j = jobs_[product];
    if (j.active) return ErrOperationBusy;
    j = job{action, "", "", true, 0, 0};
    queue_.push_back(product);
    if (!draining_) {
      draining_ = true;
      worker_.Go([this] { drain(); });
    }
  }
  return status(product);
}

void Service::drain() {
  for (;;) {
    std::string product, action;
    {
      base::MutexLock lock(mu_);
      if (queue_.empty()) {
        draining_ = false;
        drained_.NotifyAll();
        return;
      }
      product = queue_.front();
      queue_.pop_front();
      action = jobs_[product].action;
    }
    const Error err = work(action, product);
    base::MutexLock lock(mu_);
    job& j = jobs_[product];
    if (err) {
      j.lastError = err.message();
      j.lastCode = base::ErrorCode(err);
    }
    j.active = false;
    j.received = j.expected = 0;
  }
}

Error Service::work(const std::string& action, const std::string& product) {
  auto [job_ctx, cancel] = base::WithTimeout(ctx_, WorkLimit);
  const base::Context ctx = job_ctx;  // a plain variable: lambdas below capture it
  Error err;
  if (action == "check") return manager_.Check(ctx, product);
  if (action == "update") {
    err = manager_.Update(ctx, product);
  } else {
    err = manager_.Rollback(ctx, product);
  }
  if (err || !hook_) return err;
  return manager_.Activate(ctx, product, [&](const ProgramPaths& paths) { return hook_(ctx, product, paths); });
}

httpd::Reply Service::ServeHTTP(httpd::Request& req) {
  if (req.header.method() != http::verb::post) return httpd::PlainText(http::status::method_not_allowed, "POST required");
  const std::string_view target = req.header.target();
  // One byte past the limit tells a body that is too long from one that fits.
  Result<std::string> body = req.body.ReadUpTo(kBodyLimit + 1);
  request in;
  if (!body.ok() || body->size() > kBodyLimit || target.substr(0, kRoutePrefix.size()) != kRoutePrefix ||
      json::Decode(*body, in, json::Mode::kStrict)) {
    return Answer(reply{Status{}, ErrInvalidRequest.message(), ""});
  }
  Result<Status> result = Call(req.ctx, std::string(target.substr(kRoutePrefix.size())), in.Product);
  if (!result.ok()) {
    std::string code;
    if (base::Is(result.error(), ErrOperationBusy)) code = "busy";
    if (base::Is(result.error(), ErrNoPrevious)) code = "no_previous";
    if (base::Is(result.error(), ErrTooOld)) code = "release_too_old";
    return Answer(reply{Status{}, result.error().message(), code});
  }
  return Answer(reply{*result, "", ""});
}

void Service::Progress(const std::string& product, int64_t received, int64_t expected) {
  base::MutexLock lock(mu_);
  const auto it = jobs_.find(product);
  if (it == jobs_.end() || !it->second.active) return;
  it->second.received = received;
  it->second.expected = expected;
}

Error Service::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  cancel_.Cancel();
  const auto end = base::SteadyClock::now() + CloseWait;
  while (draining_) {
    if (!drained_.WaitUntil(mu_, end) && base::SteadyClock::now() >= end) break;
  }
  return draining_ ? ErrShutdownIncomplete : base::OK();
}

}  // namespace binaries
