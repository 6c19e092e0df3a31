/*
 * Helpers for supervising a provider's client program and cleaning up after it: judging failed
 * status reads, running steps in parallel, retrying a stop, signing the device out and deleting
 * its files. The failure counter is the one piece that changes between calls, and its caller must
 * lock it. Failures come back as errors, except in signOut, which records them in the Forgot it is
 * given. The patterns are built on first use and shared from then on.
 */
#include "provider/support.h"

#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "connector/log.h"
#include "provider/errors.h"

namespace provider {

bool readFailures::failed(const base::Error& err) {
  if (base::Is(err, errDaemonExited)) return true;
  const base::Time now = (now_ ? *now_ : base::SystemClock()).Now();
  // The window starts at the first failure after construction or reset(): five failures within 40
  // seconds are not enough, a sixth two minutes after the first is.
  if (count_ == 0) since_ = now;
  ++count_;
  if (count_ < 5) return false;
  return now.Sub(since_) >= std::chrono::minutes(2);
}

base::Error concurrently(const std::vector<std::function<base::Error()>>& steps) {
  std::vector<base::Error> errors(steps.size());
  {
    // The inner block ends the group before errors is read. Each step writes only its own slot, so
    // the vector needs no lock.
    base::TaskGroup group;
    for (size_t i = 0; i < steps.size(); ++i) {
      group.Go([&errors, &steps, i] { errors[i] = steps[i](); });
    }
  }
  return base::Join(std::move(errors));
}

base::Error retryStop(const std::string& name, const std::function<base::Error()>& stop,
                      std::chrono::milliseconds pause) {
  base::Error err;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    err = stop();
    if (!err) return err;
    connector::Logf("{}: stop attempt {} failed: {}", name, attempt, err);
    if (attempt == 1) (void)base::SleepFor(base::Context::Background(), pause);
  }
  return err;
}

void signOut(const base::Context& ctx, const std::string& where,
             const std::function<base::Error(const base::Context&)>& sign_out, connector::Forgot& forgot,
             std::chrono::milliseconds limit) {
  auto [bounded, cancel] = base::WithTimeout(ctx, limit);
  const base::Error err = sign_out(bounded);
  if (!err) {
    forgot.Removed.push_back("this NAS from " + where);
    return;
  }
  // ctx is tested first: its cancellation also ends bounded, which would otherwise be reported as
  // a timeout.
  const std::string why = ctx.Done()       ? "the removal was cancelled"
                          : bounded.Done() ? "no answer within " + base::FormatDuration(limit)
                                           : err.message();
  connector::Logf("forget: this NAS stays listed at {}: {}", where, err);
  forgot.ListedElsewhere.push_back(where + " (" + why + ")");
}

base::Error removePaths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return base::NewError("remove " + path + ": " + ec.message());
  }
  return base::OK();
}

const Patterns& patterns() {
  static const Patterns p{
      re2::RE2(R"(^https://login\.netbird\.io/activate\?user_code=([A-Z]{4}-[A-Z]{4})$)"),
      re2::RE2(R"(^[A-Z]{4}-[A-Z]{4}$)"),
      re2::RE2(R"(^([^ ]+) and enter the code ([A-Z]{4}-[A-Z]{4}) to authenticate\.$)"),
      re2::RE2(R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*$)"),
      re2::RE2(R"(^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+$)"),
      re2::RE2(R"((?i)%([01][0-9a-f]|7f))"),
      re2::RE2(R"(^https://login\.tailscale\.com/a/[A-Za-z0-9]{1,128}$)"),
  };
  return p;
}

}  // namespace provider
