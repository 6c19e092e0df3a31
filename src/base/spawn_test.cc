// Spawn against real processes: what the child gets (descriptors, environment, signals,
// group), what the parent learns when the start fails, and the death signal.
#include "base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fd.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for `pid` to end; its wait status, or -1 (the child is then killed).
int WaitStatus(pid_t pid, std::chrono::milliseconds limit = 5000ms) {
  // waitpid has no timeout, so this polls every 2 ms. The result is the raw wait status, to be
  // taken apart with WIFEXITED and the like. After the limit the child is killed and reaped with a
  // blocking wait, so it cannot upset the tests that expect no children to remain.
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(2ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Reads a pipe until its end or until `limit` passes.
std::string ReadAll(int fd, std::chrono::milliseconds limit = 5000ms) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounding up keeps a last fraction of a millisecond as 1 instead of 0, so the loop gives up
    // only once the limit has really passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A timeout is not an error here: the text read so far is returned, which lets a test read
    // from a pipe whose writer stays alive.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The named line ("SigBlk:", "SigIgn:", ...) of /proc/<pid>/status, value only.
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) {
      std::string value = line.substr(name.size());
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "";
}

// The names are sorted as text, so "10" would come before "2"; the expected list has single digits
// only.
std::vector<std::string> OpenDescriptors(pid_t pid) {
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(e.path().filename());
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Runs `script` under /bin/sh with standard output to a pipe; its output and exit status.
std::pair<std::string, int> Shell(const std::string& script, SpawnOptions options = {}) {
  auto out = Pipe();
  EXPECT_TRUE(out.ok());
  options.path = "/bin/sh";
  options.argv = {"sh", "-c", script};
  if (options.fds.size() < 2) options.fds.resize(2, -1);
  options.fds[1] = out->second.Get();
  Result<pid_t> pid = Spawn(options);
  // The parent's copy of the write end must go, or ReadAll would see no end of file and would wait
  // out its whole limit.
  out->second.Reset();
  EXPECT_TRUE(pid.ok()) << pid.error().message();
  if (!pid.ok()) return {"", -1};
  std::string text = ReadAll(out->first.Get());
  const int status = WaitStatus(*pid);
  // The -1 of a timed-out WaitStatus has its low bits set, so WIFEXITED is false for it and the
  // caller gets -1, as for a child killed by a signal.
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Spawn, StartFailuresComeBackWithTheChildsErrno) {
  char tmpl[] = "/tmp/corvane-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string plain = dir + "/plain";
  std::ofstream(plain) << "not a program\n";
  ::chmod(plain.c_str(), 0644);
  // The cases fail at different steps of the child: the first three at the exec, the fourth at the
  // chdir, and the last while duplicating descriptor 987, which is expected not to be open.
  struct Case {
    SpawnOptions options;
    int errnum;
  } cases[] = {
      {{.path = dir + "/missing"}, ENOENT},
      {{.path = plain}, EACCES},
      {{.path = dir}, EACCES},
      {{.path = "/bin/true", .dir = dir + "/no-such-dir"}, ENOENT},
      {{.path = "/bin/true", .fds = {-1, 987}}, EBADF},
  };
  for (const Case& c : cases) {
    Result<pid_t> pid = Spawn(c.options);
    ASSERT_FALSE(pid.ok()) << c.options.path;
    EXPECT_EQ(ErrnoOf(pid.error()), c.errnum) << pid.error().message();
    EXPECT_EQ(pid.error().message().rfind("start " + c.options.path + ": ", 0), 0u) << pid.error().message();
  }
  // Each failed child was reaped: nothing is left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD tells "no children at all" from other failures; a child still running would have made
  // waitpid return 0.
  EXPECT_EQ(errno, ECHILD);
  std::filesystem::remove_all(dir);
}

TEST(Spawn, TheChildGetsExactlyThePlannedDescriptors) {
  // A descriptor that is not close-on-exec, as a careless library might leave one.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  auto a = Pipe(), b = Pipe(), c = Pipe();
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // The final exec turns the shell into sleep under the same pid, which keeps the planned
  // descriptors open for inspection. With those write ends open the pipes never reach their end,
  // so each ReadAll below returns only after its 200 ms.
  SpawnOptions options{.path = "/bin/sh",
                       .argv = {"sh", "-c", "echo one; echo two >&2; echo three >&3; exec sleep 30"},
                       .fds = {-1, a->second.Get(), b->second.Get(), c->second.Get()}};
  Result<pid_t> pid = Spawn(options);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  a->second.Reset();
  b->second.Reset();
  c->second.Reset();
  EXPECT_EQ(ReadAll(a->first.Get(), 200ms), "one\n");
  EXPECT_EQ(ReadAll(b->first.Get(), 200ms), "two\n");
  EXPECT_EQ(ReadAll(c->first.Get(), 200ms), "three\n");
  EXPECT_EQ(OpenDescriptors(*pid), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/fd/0"), "/dev/null");
  ::kill(*pid, SIGKILL);
  WaitStatus(*pid);
  ::close(leaked[0]);
  ::close(leaked[1]);

  // Crossed sources: the child's 1 is the caller's b and its 2 the caller's a.
  auto x = Pipe(), y = Pipe();
  ASSERT_TRUE(x.ok() && y.ok());
  // Each text must arrive in the pipe planned for its descriptor: "out" in y and "err" in x.
  // Mixed-up sources would swap them.
  Result<pid_t> crossed = Spawn({.path = "/bin/sh",
                                 .argv = {"sh", "-c", "echo out; echo err >&2"},
                                 .fds = {-1, y->second.Get(), x->second.Get()}});
  ASSERT_TRUE(crossed.ok());
  x->second.Reset();
  y->second.Reset();
  EXPECT_EQ(ReadAll(y->first.Get()), "out\n");
  EXPECT_EQ(ReadAll(x->first.Get()), "err\n");
  EXPECT_EQ(WaitStatus(*crossed), 0);
}

TEST(Spawn, EnvironmentArgumentsAndDirectoryAreExactlyThePlannedOnes) {
  // Set in the parent only so that an inherited environment would show up as a third line in the
  // output of env.
  setenv("CORVANE_SPAWN_TEST_LEAK", "1", 1);
  auto env = Pipe();
  ASSERT_TRUE(env.ok());
  Result<pid_t> env_pid = Spawn({.path = "/usr/bin/env", .env = {"B=2", "A=1"}, .fds = {-1, env->second.Get(), -1}});
  unsetenv("CORVANE_SPAWN_TEST_LEAK");
  ASSERT_TRUE(env_pid.ok());
  env->second.Reset();
  EXPECT_EQ(ReadAll(env->first.Get()), "B=2\nA=1\n");  // as given, in its order, nothing inherited
  EXPECT_EQ(WaitStatus(*env_pid), 0);
  // With no arguments after the script, "$0" is the shell's own argv[0] and "$@" is empty, so
  // printf gives "sh|" and pwd adds "/usr". A stray argument would appear as one more field ending
  // in a bar.
  const auto [args, args_status] = Shell(R"(printf '%s|' "$0" "$@"; pwd)", {.dir = "/usr"});
  EXPECT_EQ(args, "sh|/usr\n");
  EXPECT_EQ(args_status, 0);
  // With no argument vector the program is its own argv[0].
  auto out = Pipe();
  ASSERT_TRUE(out.ok());
  Result<pid_t> pid = Spawn({.path = "/bin/echo", .fds = {-1, out->second.Get(), -1}});
  ASSERT_TRUE(pid.ok());
  out->second.Reset();
  EXPECT_EQ(ReadAll(out->first.Get()), "\n");
  WaitStatus(*pid);
}

TEST(Spawn, SignalsStartFromTheirDefaults) {
  // The calling thread blocks SIGTERM and the process ignores SIGPIPE; the child has neither.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  // A Result cannot be empty, so it begins as an error that the thread overwrites.
  Result<pid_t> pid = NewError("not started");
  // The mask belongs to a thread, so SIGTERM is blocked in a short-lived one and the test's own
  // thread keeps its mask. Both a blocked signal and an ignored one would survive an exec if Spawn
  // did not reset them.
  std::thread([&] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    pid = Spawn({.path = "/bin/sleep", .argv = {"sleep", "30"}});
  }).join();
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(StatusField(*pid, "SigBlk:"), "0000000000000000");
  EXPECT_EQ(StatusField(*pid, "SigIgn:"), "0000000000000000");
  ::kill(*pid, SIGTERM);
  const int status = WaitStatus(*pid);
  // Dying from SIGTERM confirms in practice what the mask shows: the signal was delivered, not
  // held back.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(Spawn, GroupAndSessionChoices) {
  struct Case {
    SpawnGroup group;
    bool own_group, own_session;
  } cases[] = {
      {SpawnGroup::kInherit, false, false},
      {SpawnGroup::kNewGroup, true, false},
      {SpawnGroup::kNewSession, true, true},
  };
  for (const Case& c : cases) {
    Result<pid_t> pid = Spawn({.path = "/bin/sleep", .argv = {"sleep", "30"}, .group = c.group});
    ASSERT_TRUE(pid.ok());
    // Spawn returns only after the exec, and the child changes its group or session before that,
    // so these checks do not race with it. A session leader also leads its own group, which is why
    // kNewSession expects both.
    EXPECT_EQ(::getpgid(*pid) == *pid, c.own_group) << static_cast<int>(c.group);
    EXPECT_EQ(::getsid(*pid) == *pid, c.own_session) << static_cast<int>(c.group);
    if (!c.own_group) {
      EXPECT_EQ(::getpgid(*pid), ::getpgrp());
    }
    ::kill(*pid, SIGKILL);
    WaitStatus(*pid);
  }
}

TEST(Spawn, TheDeathSignalComesWhenTheSpawningThreadEnds) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    Result<pid_t> pid = NewError("not started");
    // Joining ends the thread that forked the child, and that alone triggers the death signal; the
    // test process itself lives on.
    std::thread([&] { pid = Spawn({.path = "/bin/sleep", .argv = {"sleep", "30"}, .death_signal = sig}); }).join();
    ASSERT_TRUE(pid.ok());
    const int status = WaitStatus(*pid);
    // If the signal never came, WaitStatus would return -1, which WIFSIGNALED rejects, so its own
    // SIGKILL cannot pass for the death signal in the second round.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
  }
  // Without one the child outlives the thread.
  Result<pid_t> pid = NewError("not started");
  std::thread([&] { pid = Spawn({.path = "/bin/sleep", .argv = {"sleep", "30"}}); }).join();
  ASSERT_TRUE(pid.ok());
  // Here -1 is the success: the child was still running after 100 ms, and WaitStatus has then
  // killed and reaped it.
  EXPECT_EQ(WaitStatus(*pid, 100ms), -1);
}

TEST(Spawn, AChildThatDoesNotReachItsExecInTimeIsKilledAndReaped) {
  // With a limit of 0 the deadline has already passed at the first check, before the report pipe
  // is polled, so the result is a timeout however fast the child executes.
  Result<pid_t> pid = Spawn({.path = "/bin/sleep", .argv = {"sleep", "30"}, .exec_timeout = 0ms});
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(ErrnoOf(pid.error()), ETIMEDOUT);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace base
