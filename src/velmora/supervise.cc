/*
 * Runs one program under a supervisor process that owns it from launch to exit. The supervisor
 * takes over two descriptors from its launcher, a start pipe (3) and the owner lock (4), and
 * proves both before it starts anything. It then launches the child, watches it for one second,
 * writes the record, opens the control socket and only then sends "ready" down the pipe. After
 * that a single poll loop weighs three sources: the child's exit, termination signals and one-line
 * socket requests. The helpers that read process births let a later command tell the recorded
 * child from a stranger that was given the same pid.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/signals.h"
#include "base/file.h"
#include "base/resident.h"
#include "base/spawn.h"
#include "velmora/velmora.h"

namespace velmora::detail {

using base::Error;
using base::Result;
using base::UniqueFd;

namespace {

Error E(const char* text) { return base::NewError(text); }

// An empty string is not a number here, so a missing birth is never usable.
bool isDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The supervised child: started and reaped by the main thread only; a watcher thread tells
// when it has exited without reaping it, so it is never signalled after its pid was freed.
class Child {
 public:
  Child(pid_t pid, int stop_seconds) : pid_(pid), stop_seconds_(stop_seconds) {
    auto ev = base::EventFd();
    if (ev.ok()) exited_fd_ = std::move(*ev);
    // WNOWAIT leaves the exited child as a zombie, which keeps its pid reserved until reap(). The
    // event descriptor is written once and never read, so it stays readable and can be polled
    // again by Exited(), WaitExit() and the supervision loop.
    watcher_ = std::thread([this] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(exited_fd_.Get(), &one, sizeof(one));
    });
  }
  // An unreaped child is killed here, so an early return from supervise() leaves no program
  // behind. The join comes last because the watcher returns only once the child has exited, or
  // once waitid fails because it was already reaped.
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    watcher_.join();
  }
  int ExitedFd() const { return exited_fd_.Get(); }
  bool Exited() const {
    pollfd p{exited_fd_.Get(), POLLIN, 0};
    return reaped_ || ::poll(&p, 1, 0) > 0;
  }
  void reap() {
    if (reaped_) return;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // Waits up to `limit` for the exit, then reaps.
  bool WaitExit(std::chrono::milliseconds limit) {
    pollfd p{exited_fd_.Get(), POLLIN, 0};
    if (!reaped_ && ::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    reap();
    return true;
  }
  // Spends the stop budget in two parts. With 3 seconds, SIGTERM gets 2 and SIGKILL the last 1.
  // Success means the child was reaped, not merely signalled.
  Error Stop() {
    if (reaped_ || Exited()) {
      reap();
      return base::OK();
    }
    ::kill(pid_, SIGTERM);
    if (WaitExit(std::chrono::seconds(stop_seconds_ - 1))) return base::OK();
    ::kill(pid_, SIGKILL);
    if (WaitExit(std::chrono::seconds(1))) return base::OK();
    return E("daemon child stop timeout");
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  int stop_seconds_;
  bool reaped_ = false;
  UniqueFd exited_fd_;
  std::thread watcher_;
};

Error writeRecord(const controller& c, const record& r) {
  // Written whole or not at all: a temporary file renamed over the record, then the directory
  // flushed, so a crash never leaves a torn record behind.
  const std::string temp = c.path("daemon.pid.tmp");
  ::unlink(temp.c_str());
  Result<UniqueFd> fd = safeFile(temp);
  if (!fd.ok()) return fd.error();
  const std::string data = json::Encode(r);
  // A short write counts as a failure. The sync has to precede the rename, or the final name could
  // point at data that never reached the disk.
  if (::write(fd->Get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd->Get()) != 0) {
    ::unlink(temp.c_str());
    return base::SysError("write record", errno);
  }
  if (::rename(temp.c_str(), c.path("daemon.pid").c_str()) != 0) {
    ::unlink(temp.c_str());
    return base::SysError("rename record", errno);
  }
  Result<UniqueFd> dir = base::Open(c.dir, O_RDONLY | O_DIRECTORY);
  if (dir.ok()) ::fsync(dir->Get());
  return base::OK();
}

// Reads one byte at a time up to the newline, with one deadline for the whole line, so a slow
// sender cannot extend it. At 256 bytes it returns what it has; the longest valid request, "status
// " with a 64-digit digest and newline, takes 72.
Result<std::string> readLineFrom(int fd, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string line;
  while (line.size() < 256) {
    // Rounded up: 0.4 ms left would otherwise become 0 and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return E("timeout");
    char ch;
    const ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return E("closed");
    line += ch;
    if (ch == '\n') return line;
  }
  return line;
}

// MSG_NOSIGNAL keeps a client that has hung up from killing the supervisor with SIGPIPE. A lost
// answer is ignored.
void answer(int fd, const char* text) { [[maybe_unused]] ssize_t n = ::send(fd, text, std::strlen(text), MSG_NOSIGNAL); }

}  // namespace

Birth parseBirth(const std::string& stat) {
  Birth b;
  // The program name sits in parentheses and may itself hold spaces or ")", so fields are counted
  // from the last one. After it, index 0 is the state and index 19 the start time in clock ticks.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return b;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 20) return b;
  b.found = true;
  b.birth = fields[19];
  b.usable = isDigits(b.birth) && fields[0] != "Z" && fields[0] != "X";
  return b;
}

std::string processBirth(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  const Birth b = parseBirth(ss.str());
  return b.found ? b.birth : "";
}

// Answers true whenever the child cannot be ruled out. Only a missing process, a zombie or dead
// one, or a different birth gives false; an empty recorded birth cannot tell processes apart, so
// it counts as alive.
bool recordedChildAlive(pid_t pid, const std::string& birth) {
  Result<UniqueFd> fd = base::Open("/proc/" + std::to_string(pid) + "/stat", O_RDONLY);
  if (!fd.ok()) return !base::IsNotExist(fd.error());  // another failure: assume the worst
  Result<std::string> stat = base::ReadLimited(fd->Get(), 65536);
  if (!stat.ok()) return true;
  const Birth b = parseBirth(*stat);
  if (!b.found) return true;
  if (!b.usable) return false;
  if (birth.empty()) return true;
  return b.birth == birth;
}

std::string expand(const controller& c, const std::string& text) {
  auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement containing the placeholder
    // cannot loop forever.
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
      s.replace(pos, from.size(), to);
    }
    return s;
  };
  return replaceAll(replaceAll(text, "${SYNOPKG_PKGDEST}", c.dest), "${SYNOPKG_PKGVAR}", c.data);
}

Result<pid_t> startChild(const controller& c, const std::vector<std::string>& args) {
  base::SpawnOptions options;
  options.path = base::JoinPath(base::JoinPath(c.dest, "daemon/payload"), c.cfg.Exec);
  options.argv = {options.path};
  // Each argument is expanded on its own and no shell is involved, so a path with spaces stays one
  // argument.
  for (const std::string& a : args) options.argv.push_back(expand(c, a));
  options.env = {"PATH=/usr/bin:/bin", "HOME=" + c.data, "TMPDIR=" + c.path("tmp")};
  for (const auto& [name, value] : c.cfg.Env) options.env.push_back(name + "=" + expand(c, value));  // sorted by name
  options.dir = c.data;
  options.fds = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  options.death_signal = SIGKILL;
  return base::Spawn(options);
}

Error supervise(const controller& c) {
  // The bootstrap descriptors, which no later program may inherit.
  if (::fcntl(3, F_GETFD) < 0 || ::fcntl(4, F_GETFD) < 0) return E("missing supervisor bootstrap");
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  ::fcntl(4, F_SETFD, FD_CLOEXEC);
  // Every return from here closes the pipe. If "ready" was not written, the launcher reads end of
  // file and knows that the start failed.
  UniqueFd start_pipe(3), owner(4);
  // The owner lock handed over must be the state directory's own, and the pipe a pipe.
  struct stat held {}, named {};
  // Equal device and inode numbers show that the descriptor and the path are one file. lstat does
  // not follow links, so a symlink in its place does not match.
  if (::fstat(4, &held) != 0 || ::lstat(c.path("owner.lock").c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino || !owned(held)) {
    return E("invalid supervisor lock");
  }
  struct stat pipe_st {};
  if (::fstat(3, &pipe_st) != 0 || !S_ISFIFO(pipe_st.st_mode)) return E("invalid supervisor pipe");
  // This process holds the owner lock from here on.
  if (::flock(4, LOCK_EX | LOCK_NB) != 0) return base::SysError("lock", errno);
  // Termination signals arrive through a descriptor.
  if (Error err = base::BlockTerminationSignals()) return err;
  // Subscribed before the child starts, so a signal during startup is seen by the grace loop.
  auto subscribed = base::SignalSubscription::Subscribe();
  if (!subscribed.ok()) return subscribed.error();
  std::optional<base::SignalSubscription> signals(std::move(*subscribed));
  Result<pid_t> started = startChild(c, c.cfg.Args);
  if (!started.ok()) return started.error();
  Child child(*started, c.cfg.Timeouts.Stop);
  // Startup grace: a program that dies at once is a failed start.
  {
    std::array<pollfd, 2> fds{{{signals->Fd(), POLLIN, 0}, {child.ExitedFd(), POLLIN, 0}}};
    const auto end = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      if (::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
      // Neither record nor socket exists yet, so stopping the child is the whole cleanup.
      if (fds[0].revents != 0) return child.Stop();
      if (fds[1].revents != 0) {
        child.reap();
        return E("daemon exited during startup");
      }
    }
  }
  // The record of the running program.
  record r{::getpid(), child.pid(), processBirth(child.pid()), c.digest};
  if (Error err = writeRecord(c, r)) {
    (void)child.Stop();
    return err;
  }
  // The control socket, private to the package account.
  const std::string sock = c.path("ctl.sock");
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most 107 of the 108 bytes are copied; the zeroed address supplies the final NUL. bind()
  // fails if the path already exists.
  std::memcpy(addr.sun_path, sock.data(), std::min(sock.size(), sizeof(addr.sun_path) - 1));
  if (!listener.Valid() || ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener.Get(), 16) != 0) {
    // The error is captured first because stopping the child can change errno.
    const Error err = base::SysError("listen " + sock, errno);
    (void)child.Stop();
    ::unlink(c.path("daemon.pid").c_str());
    return err;
  }
  // Set only after a requested stop succeeds. When the program exits by itself the record stays,
  // which lets a later command tell a crash from a stop.
  bool remove_record = false;
  Error result;
  if (::chmod(sock.c_str(), 0600) != 0) {
    result = base::SysError("chmod " + sock, errno);
    (void)child.Stop();
  } else if (::write(3, "ready\n", 6) != 6) {
    result = base::SysError("ready", errno);
    (void)child.Stop();
  } else {
    start_pipe.Reset();
    // Started: what stays resident from here on is the small loop below.
    (void)base::ReleaseProgramPages();
    // Serve status and stop requests until the program exits or a signal arrives.
    for (bool done = false; !done;) {
      std::array<pollfd, 3> fds{{{signals->Fd(), POLLIN, 0}, {child.ExitedFd(), POLLIN, 0}, {listener.Get(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      // Checked before signals: if both are pending, the exit counts as the program's own and the
      // record stays.
      if (fds[1].revents != 0) {
        child.reap();
        break;
      }
      if (fds[0].revents != 0) {
        result = child.Stop();
        remove_record = !result;
        break;
      }
      if (fds[2].revents == 0) continue;
      UniqueFd conn(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn.Valid()) continue;
      // Clients are served one at a time, so a signal or exit waits while this read lasts, at most
      // the status timeout.
      Result<std::string> line = readLineFrom(conn.Get(), std::chrono::seconds(c.cfg.Timeouts.Status));
      if (!line.ok()) continue;
      if (*line == "status " + c.digest + "\n") {
        // The child may have exited while the line was being read.
        if (child.Exited()) {
          answer(conn.Get(), "failed\n");
          child.reap();
          done = true;
        } else {
          answer(conn.Get(), "ok\n");
        }
      } else if (*line == "stop " + c.digest + "\n") {
        // The answer follows the stop, so "ok" means the child has been reaped.
        result = child.Stop();
        answer(conn.Get(), result ? "failed\n" : "ok\n");
        remove_record = !result;
        done = true;
      } else {
        answer(conn.Get(), "refused\n");
      }
    }
  }
  // Clean up in the reverse order; the owner lock goes last.
  signals.reset();
  listener.Reset();
  ::unlink(sock.c_str());
  if (remove_record) ::unlink(c.path("daemon.pid").c_str());
  owner.Reset();
  return result;
}

}  // namespace velmora::detail
