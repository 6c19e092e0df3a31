/*
 * Runs a child process in its own group and returns what it wrote to standard output, or an error
 * for a failed exit, an expired context or too much output. One loop drains both pipes, polls for
 * the child's exit and watches the context, waking at least every tick. Output goes into bounded
 * buffers that remember their first failure, which is reported only after the exit status has been
 * judged.
 */
#include "dsm/command.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "base/scope_guard.h"
#include "base/spawn.h"
#include "dsm/errors.h"

namespace dsm {

using base::Error;
using base::Result;

const Error ErrExited = base::NewError("exited unsuccessfully");
const Error ErrKilled = base::NewError("killed when its time ran out");

namespace {

constexpr size_t kErrorBound = 1024;
// Descendants can hold the pipes open after the child exits; reading stops this long after the
// exit even without end of file.
constexpr std::chrono::milliseconds kStreamGrace{250};
constexpr int kTick = 10;  // ms between looks at the child and the context

}  // namespace

// A chunk that does not fit is dropped whole and the failure sticks. With a limit of 16 and 10
// bytes held, 6 more fit and 7 fail.
Error boundedOutput::Write(std::string_view bytes) {
  if (failure_) return failure_;
  if (bytes_.size() + bytes.size() > limit_) {
    failure_ = ErrOutputLimit;
    return failure_;
  }
  bytes_.append(bytes);
  return base::OK();
}

Result<std::string> commandOutput(const base::Context& ctx, const Command& cmd, size_t bound) {
  Result<std::pair<base::UniqueFd, base::UniqueFd>> out = base::Pipe();
  if (!out.ok()) return out.error();
  Result<std::pair<base::UniqueFd, base::UniqueFd>> err = base::Pipe();
  if (!err.ok()) return err.error();

  base::SpawnOptions options;
  options.path = cmd.path;
  options.argv.push_back(cmd.path);
  options.argv.insert(options.argv.end(), cmd.args.begin(), cmd.args.end());
  options.env = cmd.env;
  options.fds = {-1, out->second.Get(), err->second.Get()};
  // The list position is the child's descriptor number, so this one becomes 3.
  if (cmd.fd3 >= 0) options.fds.push_back(cmd.fd3);
  // A group of its own lets kill(-pid) reach the child's descendants without touching this
  // process.
  options.group = base::SpawnGroup::kNewGroup;
  Result<pid_t> started = base::Spawn(options);
  // The parent's write ends must be closed, or the reads below would never see end of file.
  out->second.Reset();
  err->second.Reset();
  if (!started.ok()) return started.error();
  const pid_t pid = *started;

  boundedOutput stdout_bytes(bound), stderr_bytes(kErrorBound);
  std::array<base::UniqueFd*, 2> streams = {&out->first, &err->first};
  std::array<boundedOutput*, 2> sinks = {&stdout_bytes, &stderr_bytes};
  bool exited = false, killed = false;
  int status = 0;
  std::chrono::steady_clock::time_point grace_end{};
  // Never leave the child behind, whatever happens below.
  base::ScopeGuard reap([&] {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (!exited) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  });

  for (;;) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    std::array<size_t, 2> which{};
    for (size_t i = 0; i < streams.size(); ++i) {
      if (streams[i]->Get() < 0) continue;
      fds[n] = {streams[i]->Get(), POLLIN, 0};
      which[n++] = i;
    }
    const bool drained = n == 0;
    if (exited && (drained || std::chrono::steady_clock::now() >= grace_end)) break;
    if (n > 0) {
      if (::poll(fds.data(), n, kTick) < 0 && errno != EINTR) return base::SysError("poll", errno);
      for (nfds_t k = 0; k < n; ++k) {
        if (fds[k].revents == 0) continue;
        char buf[4096];
        const ssize_t got = ::read(fds[k].fd, buf, sizeof(buf));
        // A failed Write is ignored on purpose: reading goes on so that the child does not block
        // on a full pipe, and the sink keeps the failure.
        if (got > 0) {
          (void)sinks[which[k]]->Write(std::string_view(buf, static_cast<size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          streams[which[k]]->Reset();
        }
      }
    } else {
      (void)base::SleepFor(base::Context::Background(), std::chrono::milliseconds(kTick));
    }
    if (!exited) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        grace_end = std::chrono::steady_clock::now() + kStreamGrace;
      }
    }
    // Checked after waitpid, so a child already reaped is not reported as killed. The loop then
    // continues until the killed child is reaped.
    if (!exited && !killed && ctx.Done()) {
      // The whole group; a group that is already gone has nothing left to kill.
      if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) return base::SysError("kill", errno);
      killed = true;
    }
  }

  // The kill comes first, since the status would otherwise show just a signal. A failed exit
  // likewise outranks an output overrun.
  if (killed) return base::Errorf("{} ({})", ErrKilled, ctx.Err());
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return base::Errorf("{}: exit status {}", ErrExited, WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return base::Errorf("{}: signal {}", ErrExited, WTERMSIG(status));
  if (stdout_bytes.Failure()) return stdout_bytes.Failure();
  return stdout_bytes.Bytes();
}

}  // namespace dsm
