#include "base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"

namespace base {
namespace {

// Everything the child uses, built before the fork: from the fork to the exec the child only
// reads this and makes system calls; it allocates nothing and takes no lock.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: stay
  const int* fds = nullptr;   // sources of the child's descriptors 0..count-1
  int* moved = nullptr;       // scratch space, count entries
  int count = 0;
  int report = -1;  // write end of the report pipe, above every planned descriptor
  int max_fd = 1024;
  int death_signal = 0;
  pid_t parent = 0;
  SpawnGroup group = SpawnGroup::kInherit;
};

[[noreturn]] void failChild(int report, int err) {
  [[maybe_unused]] const ssize_t n = ::write(report, &err, sizeof(err));
  ::_exit(127);
}

bool closeRange(unsigned first, unsigned last) {
#ifdef SYS_close_range
  return first > last || ::syscall(SYS_close_range, first, last, 0U) == 0;
#else
  (void)first;
  (void)last;
  return false;
#endif
}

[[noreturn]] void runChild(const ChildPlan& p) {
  if (p.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, p.death_signal) != 0) failChild(p.report, errno);
    // The parent may have died before the death signal was armed.
    if (::getppid() != p.parent) ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) failChild(p.report, errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // real-time gaps fail harmlessly
  }
  if (p.group == SpawnGroup::kNewGroup && ::setpgid(0, 0) != 0) failChild(p.report, errno);
  if (p.group == SpawnGroup::kNewSession && ::setsid() < 0) failChild(p.report, errno);
  // Move every source above the plan first, so that no dup2 overwrites a later source.
  for (int i = 0; i < p.count; ++i) {
    p.moved[i] = ::fcntl(p.fds[i], F_DUPFD_CLOEXEC, p.count);
    if (p.moved[i] < 0) failChild(p.report, errno);
  }
  for (int i = 0; i < p.count; ++i) {
    if (::dup2(p.moved[i], i) < 0) failChild(p.report, errno);
  }
  // Close everything above the plan but the report pipe, which closes itself at the exec. This
  // comes before anything that may block (chdir on a dead mount), so that another thread's
  // child does not hold this one's report pipe open meanwhile.
  const auto first = static_cast<unsigned>(p.count);
  const auto report = static_cast<unsigned>(p.report);
  if (!closeRange(first, report - 1) || !closeRange(report + 1, ~0U)) {
    for (int fd = p.count; fd <= p.max_fd; ++fd) {
      if (fd != p.report) ::close(fd);
    }
  }
  if (p.dir != nullptr && ::chdir(p.dir) != 0) failChild(p.report, errno);
  ::execve(p.path, p.argv, p.envp);
  failChild(p.report, errno);
}

// Reads the child's report: its errno, 0 when it executed, -1 when no report came in time.
int readReport(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd pfd{fd, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) return -1;
    if (rc <= 0) continue;
    int err = 0;
    const ssize_t n = ::read(fd, &err, sizeof(err));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return 0;  // end of file: the exec closed the pipe
    if (n == static_cast<ssize_t>(sizeof(err))) return err == 0 ? EIO : err;
    return EIO;  // a broken report is no proof of an exec
  }
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<pid_t> Spawn(const SpawnOptions& options) {
  std::vector<std::string> arg_store = options.argv.empty() ? std::vector<std::string>{options.path} : options.argv;
  std::vector<std::string> env_store = options.env;
  std::vector<char*> argv, envp;
  for (std::string& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int count = static_cast<int>(options.fds.size());
  std::vector<int> fds = options.fds;
  std::vector<int> moved(fds.size(), -1);
  UniqueFd null_fd;
  if (std::find(fds.begin(), fds.end(), -1) != fds.end()) {
    Result<UniqueFd> opened = Open("/dev/null", O_RDWR);
    if (!opened.ok()) return opened.error();
    null_fd = std::move(*opened);
    std::replace(fds.begin(), fds.end(), -1, null_fd.Get());
  }

  auto pipe = Pipe();
  if (!pipe.ok()) return pipe.error();
  UniqueFd report_read = std::move(pipe->first);
  UniqueFd report_write = std::move(pipe->second);
  if (report_write.Get() < std::max(count, 3)) {
    UniqueFd high(::fcntl(report_write.Get(), F_DUPFD_CLOEXEC, std::max(count, 3)));
    if (!high.Valid()) return SysError("start " + options.path, errno);
    report_write = std::move(high);
  }

  ChildPlan plan;
  plan.path = options.path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = options.dir.empty() ? nullptr : options.dir.c_str();
  plan.fds = fds.data();
  plan.moved = moved.data();
  plan.count = count;
  plan.report = report_write.Get();
  plan.death_signal = options.death_signal;
  plan.group = options.group;
  plan.parent = ::getpid();
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    plan.max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536));
  }

  const pid_t pid = ::fork();
  if (pid < 0) return SysError("fork", errno);
  if (pid == 0) runChild(plan);
  report_write.Reset();
  null_fd.Reset();

  const int err = readReport(report_read.Get(), options.exec_timeout);
  if (err == 0) return pid;
  if (err < 0) {
    // Stuck before its exec (a hanging mount, say): it never ran the program.
    ::kill(pid, SIGKILL);
    reap(pid);
    return SysError("start " + options.path, ETIMEDOUT);
  }
  reap(pid);
  return SysError("start " + options.path, err);
}

}  // namespace base
