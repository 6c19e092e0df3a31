#include "connector/owned.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/notification.h"
#include "base/spawn.h"

namespace connector {

using base::Error;

const Error ErrChildDidNotExit = base::NewError("child did not exit");

namespace {

base::Mutex common_mu;
std::vector<std::string> common_env GUARDED_BY(common_mu);

// The command's environment followed by the common entries whose names it lacks.
std::vector<std::string> environmentFor(const std::vector<std::string>& own) {
  std::vector<std::string> env = own;
  base::MutexLock lock(common_mu);
  for (const std::string& entry : common_env) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    const bool named =
        std::any_of(own.begin(), own.end(), [&](const std::string& e) { return e.starts_with(name); });
    if (!named) env.push_back(entry);
  }
  return env;
}

// State shared by the Process handle and the pinned thread.
struct ChildState {
  base::Notification started;  // the start was reported
  Error start_error;           // written before `started`, read after it
  base::Notification done;     // the process exited and was reaped, or never started

  // Reaping and signalling exclude each other, so a reaped pid, which the system may give
  // to another process, is never signalled.
  base::Mutex reap_mu;
  pid_t pid GUARDED_BY(reap_mu) = -1;
  bool reaped GUARDED_BY(reap_mu) = false;
  std::optional<int> exit_status GUARDED_BY(reap_mu);
};

// The pinned thread: starts the child, reports, waits for its exit and reaps it.
void runChild(const std::shared_ptr<ChildState>& state, const base::SpawnOptions& options) {
  auto report = [&](Error err) {
    state->start_error = std::move(err);
    state->started.Notify();
  };
  pid_t pid;
  {
    // The pid is published under the lock that signalling takes.
    base::MutexLock lock(state->reap_mu);
    base::Result<pid_t> spawned = base::Spawn(options);
    if (!spawned.ok()) {
      report(spawned.error());
      state->done.Notify();
      return;
    }
    pid = state->pid = *spawned;
  }
  report(base::OK());
  // Wait for the exit without reaping, then reap under the lock that signalling takes.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    base::MutexLock lock(state->reap_mu);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    state->reaped = true;
    if (WIFEXITED(status)) state->exit_status = WEXITSTATUS(status);
  }
  state->done.Notify();
}

class child final : public OwnedProcess {
 public:
  child(std::shared_ptr<ChildState> state, std::thread thread, StopTimings timings)
      : state_(std::move(state)), thread_(std::move(thread)), timings_(timings) {}

  ~child() override {
    // The thread ends with the process; it only needs joining once that happened.
    if (state_->done.HasBeenNotified()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  bool Alive() const override { return !state_->done.HasBeenNotified(); }
  void AwaitExit(const base::Context& ctx, std::chrono::milliseconds limit) const override {
    (void)state_->done.WaitFor(ctx, limit);
  }

  std::optional<int> Pid() const override {
    base::MutexLock lock(state_->reap_mu);
    if (state_->reaped || state_->pid <= 0) return std::nullopt;
    return static_cast<int>(state_->pid);
  }

  std::optional<int> ExitStatus() const override {
    if (!state_->done.HasBeenNotified()) return std::nullopt;
    base::MutexLock lock(state_->reap_mu);
    return state_->exit_status;
  }

  Error Stop() override {
    base::MutexLock lock(mu_);
    if (state_->done.HasBeenNotified()) return base::OK();
    if (Error err = signal(SIGTERM)) return err;
    if (state_->done.WaitFor(timings_.term_wait)) return base::OK();
    if (Error err = signal(SIGKILL)) return err;
    if (state_->done.WaitFor(timings_.kill_wait)) return base::OK();
    return ErrChildDidNotExit;
  }

 private:
  Error signal(int sig) {
    base::MutexLock lock(state_->reap_mu);
    if (state_->reaped) return base::OK();
    if (::kill(state_->pid, sig) != 0 && errno != ESRCH) return base::SysError("signal child", errno);
    return base::OK();
  }

  std::shared_ptr<ChildState> state_;
  std::thread thread_;
  const StopTimings timings_;
  base::Mutex mu_;  // serialises Stop
};

}  // namespace

void SetCommonEnvironment(std::vector<std::string> entries) {
  base::MutexLock lock(common_mu);
  common_env = std::move(entries);
}

base::Result<std::shared_ptr<OwnedProcess>> StartOwned(const Command& cmd, StopTimings timings) {
  base::SpawnOptions options;
  options.path = cmd.Path;
  options.argv = cmd.Args;
  options.env = environmentFor(cmd.Env);
  options.dir = cmd.Dir;
  options.fds = {cmd.Stdin, cmd.Stdout, cmd.Stderr};
  options.death_signal = SIGTERM;
  options.group = base::SpawnGroup::kNewGroup;

  auto state = std::make_shared<ChildState>();
  std::thread thread([state, options = std::move(options)] { runChild(state, options); });
  // The report comes once the program was executed or failed to be, which Spawn bounds.
  (void)state->started.Wait(base::Context::Background());
  if (state->start_error) {
    thread.join();
    return state->start_error;
  }
  return std::shared_ptr<OwnedProcess>(std::make_shared<child>(state, std::move(thread), timings));
}

}  // namespace connector
