// Async: runs at most one connect, disconnect or forget job at a time in the background in
// front of the provider selection, answers every request within a short acceptance window
// (with the final result or a provisional "connecting"/"disconnecting" status), remembers each
// provider's last failure and last Forget for Status(), and logs every job's outcome.
//
// Thread-safety: every method may be called from any thread. mu_ is never held while a job
// calls the inner controller's Connect, Disconnect, DisconnectProvider or Forget; it is held while
// the inner Status() is read for a first snapshot. The inner controller must outlive this
// object, whose destructor waits for its background tasks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/notification.h"
#include "base/task_group.h"
#include "connector/controller.h"

namespace connector {

// withState: a copy of `status` in which every Connections entry of `provider`, and the
// status itself when it is that provider, has State and Code replaced; when nothing matched,
// a new entry with only Provider, State and Code is appended.
Status withState(const Status& status, const std::string& provider, const std::string& state,
                 const std::string& code);

// disconnecting: the status marked "disconnecting" for `provider`, or for "" (all) the status
// itself and every entry that is not already "disconnected".
Status disconnecting(const Status& status, const std::string& provider);

class Async final : public Controller {
 public:
  // NewAsync: Accept 4 s, Limit 120 s, no job, no failure, no last status.
  explicit Async(Controller& inner);
  ~Async() override;
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;

  std::chrono::milliseconds Accept{4000};  // how long a request waits for its job
  std::chrono::milliseconds Limit{120000};  // time limit of a connect job
  // How long past its limit a connect job is awaited before a disconnect or Stop goes on
  // without it. Going on is safe only because the inner controller serialises its own
  // operations (the multi-provider selection holds its lock throughout); the destructor still
  // joins every job.
  std::chrono::milliseconds Overrun{30000};

  StatusResult Connect(const base::Context& ctx, const Request& request) override;
  StatusResult Disconnect() override;
  connector::Status Status() override;
  base::Error Stop() override;
  bool HasDisconnectProvider() const override { return inner_.HasDisconnectProvider(); }
  bool HasForget() const override { return inner_.HasForget(); }
  StatusResult DisconnectProvider(const std::string& provider) override;
  // A job like a disconnect (state "disconnecting", phase "forgetting"), accepted only for a
  // provider that shows "disconnected" (else ErrConnectionEnabled); its outcome stays in the
  // provider's status as "forgot" until the provider's next connect.
  StatusResult Forget(const base::Context& ctx, const std::string& provider) override;
  base::Error Restore(const base::Context& ctx) override;

 private:
  struct mutation;

  StatusResult disconnect(const std::string& provider);
  void run(base::Context ctx, std::shared_ptr<mutation> job, Request request);
  void stop(std::shared_ptr<mutation> canceled, std::shared_ptr<mutation> job);
  void forget(base::Context ctx, std::shared_ptr<mutation> job);
  void awaitJob(const mutation& job);
  StatusResult settled(const std::shared_ptr<mutation>& job, const std::vector<std::string>& providers);
  void release(const std::shared_ptr<mutation>& job) REQUIRES(mu_);

  Controller& inner_;
  base::Context root_;
  base::CancelHandle cancel_root_;

  base::Mutex mu_;
  std::shared_ptr<mutation> job_ GUARDED_BY(mu_);
  std::map<std::string, base::Error> failed_ GUARDED_BY(mu_);
  std::optional<connector::Status> last_ GUARDED_BY(mu_);
  std::map<std::string, connector::Forgot> forgot_ GUARDED_BY(mu_);

  base::TaskGroup tasks_;  // declared last: destroyed (joined) first
};

// Writes the outcome line of a job: "%s ok in %s", "%s canceled in %s" or
// "%s failed in %s: code=%s reason=%q", with the elapsed time rounded to 10 ms.
void logOutcome(const std::string& operation, const base::Error& err, std::chrono::nanoseconds elapsed);

}  // namespace connector
