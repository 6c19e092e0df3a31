#include "provider/support.h"

#include <thread>

#include "base/context.h"
#include "base/task_group.h"
#include "connector/log.h"
#include "provider/errors.h"

namespace provider {

bool readFailures::failed(const base::Error& err) {
  if (base::Is(err, errDaemonExited)) return true;
  const base::Time now = (now_ ? *now_ : base::SystemClock()).Now();
  if (count_ == 0) since_ = now;
  ++count_;
  if (count_ < 5) return false;
  return now.Sub(since_) >= std::chrono::minutes(2);
}

base::Error concurrently(const std::vector<std::function<base::Error()>>& steps) {
  std::vector<base::Error> errors(steps.size());
  {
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
