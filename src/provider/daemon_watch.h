// What the Tailscale and NetBird runtimes share around their client's daemon: a watcher task
// that reads the daemon through a step of the runtime's (every 2 s while something moves, every
// 10 s once connected), the last reading that Status answers from without waiting, and the
// restart of a daemon that exited on its own after a back-off. Safe from any thread; its lock
// comes after the runtime's, and its watcher is joined only when it goes away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "connector/client_output.h"
#include "connector/records.h"
#include "connector/restart.h"

namespace provider {

// The code of what `output` says last of a daemon that ended (empty when nothing matches), after
// the output went to the daemon log under `who`.
std::string exitReason(const std::shared_ptr<connector::ClientOutput>& output,
                       const std::vector<connector::OutputReason>& reasons, const std::string& who);

class daemonWatch {
 public:
  // `who` names the daemon in the log; `shown` is the status before any reading.
  daemonWatch(std::string who, const base::Clock& clock, connector::Status shown);
  ~daemonWatch();
  daemonWatch(const daemonWatch&) = delete;
  daemonWatch& operator=(const daemonWatch&) = delete;

  // One step of the watcher, under the runtime's lock: what the runtime reads (and publishes).
  using Step = std::function<connector::Status(const base::Context&)>;

  // Starts the watcher unless one runs; from now on Status answers from the readings.
  void Watch(Step step, std::chrono::milliseconds moving, std::chrono::milliseconds steady) EXCLUDES(mu_);
  // Ends the watcher (without joining it) and a restart that waits; Status reads again.
  void End() EXCLUDES(mu_);
  // Waits for every watcher that was started to end; never under the runtime's lock.
  void Join() { tasks_.Wait(); }
  // Whether Status answers from the readings.
  bool Live() const EXCLUDES(mu_);
  void Publish(const connector::Status& s) EXCLUDES(mu_);
  connector::Status Shown() const EXCLUDES(mu_);

  // The restarts: a new run starts the back-off from the first delay; each start is recorded.
  void NewRun(const connector::RestartPolicy& policy) EXCLUDES(mu_);
  void Started() EXCLUDES(mu_);
  // The daemon ended: it starts again after the back-off, shown with `code`.
  void Schedule(const std::string& code) EXCLUDES(mu_);
  // Whether a restart waits, and whether its time has come.
  bool Waiting() const EXCLUDES(mu_);
  bool Due() const EXCLUDES(mu_);
  // Stops waiting (a start runs now, or nothing will).
  void Clear() EXCLUDES(mu_);
  // Fills `s` as "connecting" in "restart-wait" with the code and the next start, when waiting.
  bool ShowWait(connector::Status& s) const EXCLUDES(mu_);

 private:
  void run(const base::Context& ctx, const Step& step, std::chrono::milliseconds moving,
           std::chrono::milliseconds steady) EXCLUDES(mu_);

  const std::string who_;
  const base::Clock& now_;
  mutable base::Mutex mu_;
  connector::Status shown_ GUARDED_BY(mu_);
  bool live_ GUARDED_BY(mu_) = false;
  base::CancelHandle cancel_ GUARDED_BY(mu_);
  bool watching_ GUARDED_BY(mu_) = false;
  connector::Backoff backoff_ GUARDED_BY(mu_);
  bool waiting_ GUARDED_BY(mu_) = false;
  base::Time at_ GUARDED_BY(mu_);
  std::string code_ GUARDED_BY(mu_);
  base::TaskGroup tasks_;
};

}  // namespace provider
