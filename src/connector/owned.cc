#include "connector/owned.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/notification.h"

namespace connector {

using base::Error;
using base::UniqueFd;

const Error ErrChildDidNotExit = base::NewError("child did not exit");

namespace {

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

// Everything the forked child needs, prepared before the fork: between fork and exec only
// async-signal-safe calls are made and nothing is allocated.
struct ExecPlan {
  std::vector<std::string> arg_store, env_store;
  std::vector<char*> argv, envp;
  std::string path, dir;
  std::array<int, 3> stdio{-1, -1, -1};
  int max_fd = 1024;
};

[[noreturn]] void execChild(const ExecPlan& plan, pid_t parent, int report_fd) {
  auto fail = [report_fd](int err) {
    [[maybe_unused]] ssize_t n = ::write(report_fd, &err, sizeof(err));
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
  // The parent may have died before the death signal was armed.
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (::setpgid(0, 0) != 0) fail(errno);
  // Move the stream sources out of the way first, so one cannot overwrite another.
  std::array<int, 3> moved{};
  for (size_t i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) fail(errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[static_cast<size_t>(i)], i) < 0) fail(errno);
  }
  if (!plan.dir.empty() && ::chdir(plan.dir.c_str()) != 0) fail(errno);
  // Everything else is close-on-exec already; close what a library may have left open,
  // except the report pipe, which closes itself at exec.
  bool closed = false;
#ifdef SYS_close_range
  closed = ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report_fd) - 1, 0U) == 0 &&
           ::syscall(SYS_close_range, static_cast<unsigned>(report_fd) + 1, ~0U, 0U) == 0;
#endif
  for (int fd = 3; !closed && fd <= plan.max_fd; ++fd) {
    if (fd != report_fd) ::close(fd);
  }
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  fail(errno);
  ::_exit(127);
}

// The pinned thread: starts the child, reports, waits for its exit and reaps it.
void runChild(const std::shared_ptr<ChildState>& state, std::shared_ptr<ExecPlan> plan, UniqueFd null_fd) {
  auto report = [&](Error err) {
    state->start_error = std::move(err);
    state->started.Notify();
  };
  auto pipe = base::Pipe();
  if (!pipe.ok()) {
    report(pipe.error());
    state->done.Notify();
    return;
  }
  auto& [report_read, report_write] = *pipe;
  for (int& fd : plan->stdio) {
    if (fd < 0) fd = null_fd.Get();
  }
  const pid_t parent = ::getpid();
  pid_t pid;
  {
    base::MutexLock lock(state->reap_mu);
    pid = ::fork();
    if (pid == 0) execChild(*plan, parent, report_write.Get());
    state->pid = pid;
  }
  if (pid < 0) {
    report(base::SysError("fork", errno));
    state->done.Notify();
    return;
  }
  report_write.Reset();
  null_fd.Reset();

  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.Get(), &exec_errno, sizeof(exec_errno));
  } while (n < 0 && errno == EINTR);
  const bool exec_failed = n == static_cast<ssize_t>(sizeof(exec_errno));

  if (!exec_failed) report(Error());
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
  if (exec_failed) report(base::SysError("start " + plan->path, exec_errno));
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

  std::optional<int> ExitStatus() const override {
    if (!state_->done.HasBeenNotified()) return std::nullopt;
    base::MutexLock lock(state_->reap_mu);
    return state_->exit_status;
  }

  Error Stop() override {
    base::MutexLock lock(mu_);
    if (state_->done.HasBeenNotified()) return Error();
    if (Error err = signal(SIGTERM)) return err;
    if (state_->done.WaitFor(timings_.term_wait)) return Error();
    if (Error err = signal(SIGKILL)) return err;
    if (state_->done.WaitFor(timings_.kill_wait)) return Error();
    return ErrChildDidNotExit;
  }

 private:
  Error signal(int sig) {
    base::MutexLock lock(state_->reap_mu);
    if (state_->reaped) return Error();
    if (::kill(state_->pid, sig) != 0 && errno != ESRCH) return base::SysError("signal child", errno);
    return Error();
  }

  std::shared_ptr<ChildState> state_;
  std::thread thread_;
  const StopTimings timings_;
  base::Mutex mu_;  // serialises Stop
};

}  // namespace

base::Result<std::shared_ptr<OwnedProcess>> StartOwned(const Command& cmd, StopTimings timings) {
  auto plan = std::make_shared<ExecPlan>();
  plan->path = cmd.Path;
  plan->dir = cmd.Dir;
  plan->arg_store = cmd.Args.empty() ? std::vector<std::string>{cmd.Path} : cmd.Args;
  plan->env_store = cmd.Env;
  for (auto& a : plan->arg_store) plan->argv.push_back(a.data());
  plan->argv.push_back(nullptr);
  for (auto& e : plan->env_store) plan->envp.push_back(e.data());
  plan->envp.push_back(nullptr);
  plan->stdio = {cmd.Stdin, cmd.Stdout, cmd.Stderr};
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    plan->max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536));
  }
  base::Result<UniqueFd> null_fd = base::Open("/dev/null", O_RDWR);
  if (!null_fd.ok()) return null_fd.error();

  auto state = std::make_shared<ChildState>();
  std::thread thread([state, plan, fd = std::move(*null_fd)]() mutable { runChild(state, plan, std::move(fd)); });
  // The report comes as soon as the program was executed or failed to be.
  while (!state->started.WaitFor(std::chrono::seconds(60))) {
  }
  if (state->start_error) {
    thread.join();
    return state->start_error;
  }
  return std::shared_ptr<OwnedProcess>(std::make_shared<child>(state, std::move(thread), timings));
}

}  // namespace connector
