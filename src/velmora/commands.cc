/*
 * Carries out the daemon commands of a package. Main has load check the account, the paths and the
 * configuration and build a controller, then run takes command.lock and works through the action
 * under one deadline. Start hands owner.lock to the supervisor it spawns, so a free owner.lock is
 * taken to mean that no supervisor is left, and only its holder clears leftover state. Other
 * commands reach the supervisor through ctl.sock, after matching the peer against the pid in
 * daemon.pid. Where both locks are needed, command.lock comes first.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <thread>

#include "base/account.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/spawn.h"
#include "velmora/velmora.h"

namespace velmora {
namespace detail {

using base::Error;
using base::Result;
using base::UniqueFd;

namespace {

constexpr size_t kConfigLimit = 524288;
constexpr size_t kRecordLimit = 4096;

Error E(const char* text) { return base::NewError(text); }

// Clean relative form: no empty, ".", or ".." segment and no leading or trailing slash.
bool cleanRelative(const std::string& p) {
  if (p.empty() || p.front() == '/') return false;
  size_t pos = 0;
  // The bound includes p.size() so that a trailing slash yields an empty last segment: for "a/"
  // the second round starts at 2, the size, and is refused.
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string::npos) end = p.size();
    const std::string seg = p.substr(pos, end - pos);
    if (seg.empty() || seg == "." || seg == "..") return false;
    pos = end + 1;
  }
  return true;
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// What reaches execve must survive being passed as C strings, and the environment entries
// the supervisor sets itself cannot be replaced by the configuration.
bool launchable(const config& cfg) {
  if (hasNul(cfg.Exec)) return false;
  for (const auto* list : {&cfg.Args, &cfg.UninstallArgs}) {
    for (const std::string& a : *list) {
      if (hasNul(a)) return false;
    }
  }
  for (const auto& [name, value] : cfg.Env) {
    if (name == "PATH" || name == "HOME" || name == "TMPDIR" || hasNul(name) || hasNul(value)) return false;
  }
  return true;
}

// Creates the directory, or accepts an existing one only if it is a real directory of this user
// with mode exactly 0700. lstat keeps a symbolic link from passing as its target. The caller's
// text in `foreign` becomes the error when these checks fail.
Error privateDir(const std::string& path, const char* foreign) {
  while (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EINTR) continue;
    if (errno == EEXIST) break;
    return base::NewError(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || !owned(st)) {
    return E(foreign);
  }
  return base::OK();
}

bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.4 ms left still counts as 1 and the wait does not give up before the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of at most a second keeps the value within poll's int; an empty slice just
    // loops.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    // A hangup or socket error also counts as readable, and the following read reports it.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Reads one line of at most `limit` bytes before the deadline.
Result<std::string> readLine(int fd, size_t limit, Clock::time_point deadline) {
  std::string line;
  // Reading single bytes never takes anything past the newline. A line that fills the limit comes
  // back without its newline, so it fails the callers' exact comparisons with "ok\n" and
  // "ready\n".
  while (line.size() < limit) {
    if (!waitReadable(fd, deadline)) return E("i/o timeout");
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::SysError("read", errno);
    if (n == 0) return E("EOF");
    line += c;
    if (c == '\n') return line;
  }
  return line;
}

// The kernel supplies these credentials, and on the connecting side they are those of the process
// that called listen. Another process of the same user listening at this path is therefore refused
// unless its pid is the recorded one.
Error checkPeer(int fd, int64_t supervisor) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid() ||
      cred.pid != supervisor) {
    return E("foreign daemon supervisor");
  }
  return base::OK();
}

// Sends the operation and the configuration digest on one line, and takes only "ok\n" as success.
// The record is read before connecting because it names the pid the peer must have; without a
// record the caller gets the error from opening it.
Error request(const controller& c, const std::string& op, Clock::time_point deadline) {
  Result<record> rec = readRecord(c);
  if (!rec.ok()) return rec.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return base::SysError("socket", errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = c.path("ctl.sock");
  // A path that exactly fills sun_path is refused too, leaving room for the final NUL that the
  // zeroed address supplies.
  if (sock.size() >= sizeof(addr.sun_path)) return E("socket path too long");
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  while (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == EINTR) continue;
    // On a non-blocking unix socket EAGAIN means the listener's backlog is full, which may clear.
    // Other failures, such as a missing socket or one nobody listens on, return at once.
    if (errno != EAGAIN || Clock::now() >= deadline) return base::SysError("dial " + sock, errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (Error err = checkPeer(fd.Get(), rec->Supervisor)) return err;
  const std::string line = op + " " + c.digest + "\n";
  if (::send(fd.Get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return base::SysError("write", errno);
  }
  Result<std::string> answer = readLine(fd.Get(), 256, deadline);
  if (!answer.ok()) return answer.error();
  return *answer == "ok\n" ? base::OK() : E("daemon operation refused");
}

bool isNotExist(const Error& err) { return base::IsNotExist(err); }

// Clears the files of a supervisor that is gone. The caller must hold owner.lock, as start and
// stop do; otherwise this could remove the files of a running one.
Error retired(const controller& c) {
  Result<record> rec = readRecord(c);
  // Only a missing record lets the cleanup go on. A foreign or mismatched one stops it with the
  // files untouched.
  if (!rec.ok() && !isNotExist(rec.error())) return rec.error();
  if (rec.ok()) {
    // The record stays in place here, since deleting it would lose the pid of the child still
    // running.
    if (recordedChildAlive(static_cast<pid_t>(rec->Child), rec->Birth)) {
      return E("daemon cleanup-required: live child without supervisor");
    }
  } else {
    // With no record, nothing ties a socket to this installation, so it is reported and not
    // deleted.
    struct stat st {};
    if (::lstat(c.path("ctl.sock").c_str(), &st) == 0) return E("foreign daemon socket");
  }
  for (const char* name : {"daemon.pid", "ctl.sock"}) {
    if (::unlink(c.path(name).c_str()) != 0 && errno != ENOENT) return base::SysError("remove", errno);
  }
  return base::OK();
}

Error stop(const controller& c, Clock::time_point deadline) {
  // A failed request may mean no supervisor or one that does not answer. One try at owner.lock
  // tells them apart: if it is free, clearing the leftovers is all that stopping needs; if it is
  // held, the request's own error is returned.
  if (Error err = request(c, "stop", deadline)) {
    Result<UniqueFd> owner = lock(c, "owner.lock", Clock::now());
    if (!owner.ok()) return err;
    return retired(c);
  }
  // An "ok" answer is not yet the end: this waits until the supervisor has let go of the lock.
  Result<UniqueFd> owner = lock(c, "owner.lock", deadline);
  if (!owner.ok()) return owner.error();
  return retired(c);
}

std::string selfExe() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// Runs this same executable as the supervisor in a new session and waits for "ready\n" on a pipe.
// Holding owner.lock from before the cleanup until the spawn keeps a second supervisor from
// slipping in between.
Error start(const controller& c, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return E("daemon start timeout");
  Result<UniqueFd> owner = lock(c, "owner.lock", Clock::now());
  if (!owner.ok()) return owner.error();
  if (Error err = retired(c)) return err;
  Result<UniqueFd> log = safeFile(c.path("daemon.log"));
  if (!log.ok()) return log.error();
  ::lseek(log->Get(), 0, SEEK_END);
  auto pipe = base::Pipe();
  if (!pipe.ok()) return pipe.error();
  auto& [read_end, write_end] = *pipe;

  base::SpawnOptions options;
  options.path = selfExe();
  options.argv = {options.path, "supervise", c.dest, c.data};
  options.env = {"PATH=/usr/bin:/bin"};
  // A flock lock belongs to the open file description, so the descriptor passed here keeps it held
  // after this process closes its own.
  options.fds = {-1, log->Get(), log->Get(), write_end.Get(), owner->Get()};
  options.group = base::SpawnGroup::kNewSession;
  Result<pid_t> spawned = base::Spawn(options);
  // The lock now belongs to the supervisor: close every copy of it here.
  owner->Reset();
  // With this copy left open, a supervisor that dies before reporting would not show as end of
  // file, and the wait would last until the deadline.
  write_end.Reset();
  if (!spawned.ok()) return base::SysError("start supervisor", base::ErrnoOf(spawned.error()));
  const pid_t pid = *spawned;

  if (!waitReadable(read_end.Get(), deadline)) {
    ::kill(pid, SIGTERM);
    return E("daemon start timeout");
  }
  Result<std::string> line = readLine(read_end.Get(), 32, deadline);
  ::waitpid(pid, nullptr, WNOHANG);
  if (!line.ok()) return line.error();
  return *line == "ready\n" ? base::OK() : E("daemon startup refused");
}

// Runs the uninstall arguments as a child and waits for it in three stages: the configured time,
// one second after SIGTERM, and one second after SIGKILL. A child that ends only after a signal
// still counts as a timeout, and the last error means that even SIGKILL was not seen to end it.
Error uninstall(const controller& c) {
  Result<pid_t> child = startChild(c, c.cfg.UninstallArgs);
  if (!child.ok()) return child.error();
  const pid_t pid = *child;
  auto waitFor = [pid](std::chrono::milliseconds limit, int* status) {
    const auto end = Clock::now() + limit;
    for (;;) {
      // Asked before the clock is checked, so a child that has already ended is noticed even when
      // no time is left.
      const pid_t r = ::waitpid(pid, status, WNOHANG);
      if (r == pid) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  int status = 0;
  if (waitFor(std::chrono::seconds(c.cfg.Timeouts.Uninstall), &status)) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::OK();
    return base::NewError(WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                            : fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  }
  ::kill(pid, SIGTERM);
  if (waitFor(std::chrono::seconds(1), &status)) return E("daemon uninstall timeout");
  ::kill(pid, SIGKILL);
  if (waitFor(std::chrono::seconds(1), &status)) return E("daemon uninstall timeout");
  return E("daemon uninstall cleanup-required");
}

}  // namespace

bool owned(const struct stat& st) { return st.st_uid == ::geteuid(); }

// Opens or creates a state file, and accepts only a regular file of this user with mode 0600 and a
// single link. The checks use the open descriptor, so replacing the path afterwards changes
// nothing. O_NOFOLLOW makes a symbolic link fail with ELOOP, reported as foreign.
Result<UniqueFd> safeFile(const std::string& path) {
  Result<UniqueFd> fd = base::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd.ok()) return base::ErrnoOf(fd.error()) == ELOOP ? E("foreign daemon file") : fd.error();
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || !owned(st) ||
      st.st_nlink != 1) {
    return E("foreign daemon file");
  }
  return fd;
}

// Unlike safeFile this never creates the file, so a missing record reaches the callers as a
// not-found error, which retired accepts.
Result<UniqueFd> safeFileExisting(const std::string& path) {
  Result<UniqueFd> fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) return base::ErrnoOf(fd.error()) == ELOOP ? E("foreign daemon record") : fd.error();
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || !owned(st) ||
      st.st_nlink != 1 || st.st_size > static_cast<off_t>(kRecordLimit)) {
    return E("foreign daemon record");
  }
  return fd;
}

// The lock lasts as long as the returned descriptor or a copy of it is open, so the caller must
// keep the result. The first try comes before the deadline check: passing Clock::now() means one
// try without waiting.
Result<UniqueFd> lock(const controller& c, const char* name, Clock::time_point deadline) {
  Result<UniqueFd> fd = safeFile(c.path(name));
  if (!fd.ok()) return fd.error();
  for (;;) {
    if (::flock(fd->Get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || Clock::now() >= deadline) return E("daemon lock busy");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Errors from opening pass through unchanged, while bad content, an impossible pid or the digest
// of another configuration all become "daemon inventory mismatch", a text that run compares
// literally.
Result<record> readRecord(const controller& c) {
  Result<UniqueFd> fd = safeFileExisting(c.path("daemon.pid"));
  if (!fd.ok()) return fd.error();
  Result<std::string> data = base::ReadLimited(fd->Get(), kRecordLimit);
  record r;
  // Checked before the values are narrowed to pid_t: 4294967297 would otherwise turn into 1. Zero
  // and negative numbers address process groups in kill, not one process.
  auto isPid = [](int64_t pid) { return pid > 0 && pid <= std::numeric_limits<pid_t>::max(); };
  if (!data.ok() || json::Decode(*data, r, json::Mode::kStrict) || !isPid(r.Supervisor) || !isPid(r.Child) ||
      r.Digest != c.digest) {
    return E("daemon inventory mismatch");
  }
  return r;
}

// The state directories are made last, so a refused configuration creates nothing on disk.
Result<controller> load(const std::string& dest, const std::string& data) {
  // Differing real and effective users, as in a set-user-ID start, are refused as well as root.
  if (::geteuid() == 0 || ::geteuid() != ::getuid()) return E("daemon requires a non-root package account");
  if (dest.empty() || dest.front() != '/' || data.empty() || data.front() != '/') {
    return E("daemon paths must be absolute");
  }
  controller c;
  c.dest = dest;
  c.data = data;
  c.dir = base::JoinPath(data, "daemon");
  // The control socket must fit a socket address whole: a cut path would name another file.
  if (c.path("ctl.sock").size() >= sizeof(sockaddr_un::sun_path)) {
    return E("daemon state path too long for its control socket");
  }
  // Never through a link, and never waiting on a FIFO planted in its place.
  Result<UniqueFd> fd = base::Open(base::JoinPath(dest, "daemon/config.json"), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) return E("invalid daemon config");
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return E("invalid daemon config");
  Result<std::string> text = base::ReadLimited(fd->Get(), kConfigLimit);
  if (!text.ok()) return E("invalid daemon config");
  if (Error err = json::Decode(*text, c.cfg, json::Mode::kStrict)) return err;
  if (!launchable(c.cfg)) return E("invalid daemon config");
  // The account file itself: the package account is a local one, and a static program has no
  // name-service plug-ins to ask.
  Result<uid_t> account = base::AccountUID(c.cfg.Package);
  if (!account.ok() || *account != ::geteuid()) return E("daemon requires its configured package account");
  if (!cleanRelative(c.cfg.Exec)) return E("invalid fixed executable");
  const deadlines& t = c.cfg.Timeouts;
  auto in = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
  // These ranges also bound the budgets in run: a restart gets at most 120 + 1 + 120 = 241
  // seconds.
  if (!in(t.Start, 2, 120) || !in(t.Stop, 2, 120) || !in(t.Uninstall, 2, 120) || !in(t.Status, 1, 10)) {
    return E("invalid daemon deadlines");
  }
  // Taken over the exact bytes, so even a change of white space makes an earlier record a
  // mismatch.
  c.digest = base::Sha256Hex(*text);
  if (Error err = privateDir(c.dir, "foreign daemon state directory")) return err;
  if (Error err = privateDir(c.path("tmp"), "foreign daemon temporary directory")) return err;
  return c;
}

// Exit status 0 means done or running, 3 means a status query found nothing running, and 1 covers
// every other outcome.
Outcome run(const controller& c, const std::string& action) {
  // Must come before command.lock: the start command that spawned this process holds that lock
  // while it waits for "ready", so taking it here would block both.
  if (action == "supervise") return {1, supervise(c)};
  const deadlines& t = c.cfg.Timeouts;
  int budget;
  if (action == "status") {
    budget = t.Status;
  } else if (action == "start") {
    budget = t.Start;
  } else if (action == "stop") {
    budget = t.Stop + 1;
  } else if (action == "restart") {
    budget = t.Stop + 1 + t.Start;
  } else if (action == "uninstall") {
    // With Stop 10 and Uninstall 20 this is 33 seconds: one extra for the stop, two for the waits
    // after the signals.
    budget = t.Stop + 1 + t.Uninstall + 2;
  } else {
    return {1, E("unsupported daemon action")};
  }
  // Time spent waiting for command.lock counts against the same budget.
  const auto deadline = Clock::now() + std::chrono::seconds(budget);
  Result<UniqueFd> command = lock(c, "command.lock", deadline);
  if (!command.ok()) return {1, command.error()};

  if (action == "status") {
    const Error err = request(c, "status", deadline);
    if (!err) return {0, base::OK()};
    // A record of another installation, or one planted by another account, is said as such.
    const std::string text = err.message();
    if (text == "daemon inventory mismatch" || text.rfind("foreign ", 0) == 0) return {1, err};
    struct stat st {};
    // Not running needs both signs, no record and a free owner.lock. A held lock without a record
    // is reported as a failure. The lock taken for this test is released at once.
    if (::lstat(c.path("daemon.pid").c_str(), &st) != 0 && errno == ENOENT &&
        lock(c, "owner.lock", Clock::now()).ok()) {
      return {3, base::OK()};
    }
    return {1, E("daemon failed or supervisor unavailable")};
  }
  if (action != "start") {
    // Limits the stop to its own share, so that a restart or uninstall keeps time for its second
    // half.
    const auto stop_by = std::min(deadline, Clock::now() + std::chrono::seconds(t.Stop + 1));
    if (Error err = stop(c, stop_by)) return {1, err};
    if (action == "stop") return {0, base::OK()};
    if (action == "uninstall") {
      if (!c.cfg.UninstallArgs.empty()) {
        if (Error err = uninstall(c)) return {1, err};
      }
      return {0, base::OK()};
    }
  }
  // A supervisor that already answers makes start succeed without a second one. Any failure here
  // leads on to start, where owner.lock decides whether a new one may run.
  if (!request(c, "status", Clock::now() + std::chrono::seconds(t.Status))) return {0, base::OK()};
  if (Error err = start(c, deadline)) return {1, err};
  return {0, base::OK()};
}

}  // namespace detail

int Main(int argc, char** argv) {
  using namespace detail;
  if (argc != 4) return 1;
  Result<controller> c = load(argv[2], argv[3]);
  Outcome out = c.ok() ? run(*c, argv[1]) : Outcome{1, c.error()};
  if (out.error) {
    std::string line = out.error.message();
    // Line breaks become spaces so that one failure stays one line on standard error.
    for (char& ch : line) {
      if (ch == '\n') ch = ' ';
    }
    line += "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  return out.status;
}

}  // namespace velmora
