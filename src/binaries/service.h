// The daemon's job service for the providers' programs, mounted under "/binaries/" on the
// control socket: answers status at once and runs check, update and rollback jobs one at a
// time on a worker that exists only while jobs wait, then hands freshly active programs to
// the installed hook. Safe from any thread; mu_ is never held during work.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "binaries/manager.h"
#include "httpd/server.h"

namespace binaries {

extern const base::Error ErrServiceStopped;        // "binary service stopped"
extern const base::Error ErrUnknownAction;         // "unknown binary action"
extern const base::Error ErrInvalidRequest;        // "invalid binary request"
extern const base::Error ErrShutdownIncomplete;    // "binary worker shutdown incomplete"

inline constexpr const char* kPhaseQueued = "queued";

// The service's routes on the control socket: this prefix and the action.
inline constexpr std::string_view kRoutePrefix = "/binaries/";

// Called after a successful update or rollback with the verified programs now current.
using InstalledHook =
    std::function<base::Error(const base::Context& ctx, const std::string& product, const ProgramPaths& paths)>;

class Service {
 public:
  // `manager` and `clock` must outlive the service; `hook` may be empty.
  Service(Manager& manager, InstalledHook hook, const base::Clock& clock = base::SystemClock());
  // Closes (if not yet) and joins the worker.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The version the runtimes use now, by product; may be empty. Set before the first call.
  std::function<std::string(const std::string& product)> CurrentVersion;
  // One job: a whole transfer's limit and a provider switch's readiness and recovery.
  std::chrono::milliseconds WorkLimit{3600000 + 30000 + 10000};
  std::chrono::milliseconds CloseWait{5000};    // how long Close waits for the worker

  // "status", "check", "update" or "rollback" of `product`: the status, with a queued job
  // showing as queued.
  base::Result<Status> Call(const base::Context& ctx, const std::string& action, const std::string& product);
  // The "/binaries/<action>" route.
  httpd::Reply ServeHTTP(httpd::Request& req);
  // Refuses further jobs, cancels the running one and waits for the worker up to CloseWait.
  base::Error Close();
  // A running download of `product` received this many bytes of `expected` (0: not declared);
  // shown with its status until the job ends. Kept in memory only.
  void Progress(const std::string& product, int64_t received, int64_t expected);

 private:
  struct job {
    std::string action;
    std::string lastError;
    std::string lastCode;
    bool active = false;
    int64_t received = 0, expected = 0;
  };

  base::Result<Status> status(const std::string& product);
  void drain();
  base::Error work(const std::string& action, const std::string& product);
  bool retryAhead(const Status& s) const;

  Manager& manager_;
  const InstalledHook hook_;
  const base::Clock& clock_;
  base::Context ctx_;
  base::CancelHandle cancel_;

  base::Mutex mu_;
  base::CondVar drained_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool draining_ GUARDED_BY(mu_) = false;
  std::map<std::string, job> jobs_ GUARDED_BY(mu_);
  std::deque<std::string> queue_ GUARDED_BY(mu_);

  base::TaskGroup worker_;  // declared last: joined first
};

}  // namespace binaries
