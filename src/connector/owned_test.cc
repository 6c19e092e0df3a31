/*
 * Exercises StartOwned against real processes: how children stop, what they inherit, and what
 * remains of them afterwards. Most checks read the kernel's view under /proc or ask waitid, rather
 * than relying on what the handle says about itself. Shell builds the usual command, kFast keeps
 * the stop waits short, and Eventually polls for things that happen on other threads or in other
 * processes. The signal mask and the common environment belong to the whole test program, so the
 * tests that change them put them back.
 */
#include "connector/owned.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/signals.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace connector {
namespace {

using namespace std::chrono_literals;

const StopTimings kFast{std::chrono::milliseconds(200), std::chrono::milliseconds(200)};

Command Shell(const std::string& script, int out = -1) {
  Command c;
  c.Path = "/bin/sh";
  c.Args = {"sh", "-c", script};
  c.Env = {"PATH=/usr/bin:/bin"};
  c.Stdout = out;
  return c;
}

// Each entry of /proc/self/task is one live thread of this process.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// waitid fails with ECHILD when there is no child at all. WNOHANG makes it return 0 at once for
// children that still run, and WNOWAIT leaves an exited child unreaped, so asking does not hide a
// leftover zombie.
bool HasChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Polls up to 500 times with 10 ms between, about 5 seconds, then tries once more so that a change
// during the last sleep still counts.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(Owned, StopEndsAChildThatHonoursSigterm) {
  auto p = StartOwned(Shell("exec sleep 30"), StopTimings{std::chrono::milliseconds(5000), std::chrono::milliseconds(200)});
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE((*p)->Alive());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*p)->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // ended by SIGTERM, long before a SIGKILL
  EXPECT_EQ((*p)->ExitStatus(), std::nullopt);                // ended by a signal
  EXPECT_FALSE((*p)->Alive());
  EXPECT_FALSE((*p)->Stop());  // finished: success at once
}

TEST(Owned, AChildIgnoringSigtermIsKilled) {
  testing_support::TempDir dir;
  const std::string ready = dir.path() + "/ready";
  auto p = StartOwned(Shell("trap '' TERM; touch " + ready + "; while :; do sleep 1; done"), kFast);
  ASSERT_TRUE(p.ok());
  // The file appears only after the trap is set. Without this wait SIGTERM could arrive first and
  // end the shell at once, and the 200 ms lower bound below would fail.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*p)->Stop());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE((*p)->Alive());
}

TEST(Owned, AnEarlyExitIsReapedAndNotAlive) {
  auto p = StartOwned(Shell("exit 3"), kFast);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(Eventually([&] { return !(*p)->Alive(); }));
  EXPECT_EQ((*p)->ExitStatus(), 3);
  EXPECT_FALSE((*p)->Stop());
  // A child that exited but was not reaped would still be counted here.
  EXPECT_FALSE(HasChildren());
}

TEST(Owned, AProgramThatCannotStartLeavesNothing) {
  Command c = Shell("true");
  c.Path = "/nonexistent/program";
  auto p = StartOwned(c);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(base::ErrnoOf(p.error()), ENOENT);
  c = Shell("true");
  c.Dir = "/nonexistent/dir";
  EXPECT_FALSE(StartOwned(c).ok());
  // Covers both failed starts, the missing program and the missing directory: neither may leave
  // even a zombie.
  EXPECT_FALSE(HasChildren());
}

// Our children whose command name is `comm`.
std::vector<pid_t> ChildrenNamed(const std::string& comm) {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing_support::ReadFile(e.path() / "stat");
    // The command name may itself contain parentheses, so it ends at the last one. In "12 (a) b) S
    // 1" the brackets are at 3 and 8, which gives the name "a) b", and the text from 10 on is "S
    // 1": the state, then the parent.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != comm) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The parent in stat is the process id, not a thread id, so children started on other threads
    // match too.
    if (ppid == ::getpid()) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

std::string StatusLine(pid_t pid, const std::string& key) {
  std::istringstream in(testing_support::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a key from matching a longer one. For "SigBlk" the value starts at 8, past
    // the six letters, the colon and the tab.
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 2);
  }
  return "";
}

TEST(Owned, TheChildGetsACleanSlate) {
  // Signals as the daemon has them: termination signals blocked, SIGPIPE ignored.
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &old_mask), 0);
  ASSERT_FALSE(base::BlockTerminationSignals());
  // A destructor does this because a failing ASSERT returns from the test early, and later tests
  // in the same process would inherit the changed signals.
  struct Restore {
    sigset_t mask;
    ~Restore() {
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
    }
  } restore{old_mask};
  // A descriptor a library left open without close-on-exec must not reach the child.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  Command c;
  c.Path = "/bin/sleep";
  c.Args = {"sleep", "30"};
  c.Env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  c.Dir = "/";
  auto p = StartOwned(c, kFast);
  ::close(stray);
  ASSERT_TRUE(p.ok());
  const std::vector<pid_t> pids = ChildrenNamed("sleep");
  ASSERT_EQ(pids.size(), 1u);
  const pid_t pid = pids[0];
  const std::string proc = "/proc/" + std::to_string(pid);

  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) fds.push_back(std::stoi(e.path().filename()));
  std::sort(fds.begin(), fds.end());
  // Had the stray descriptor been inherited, it would show up as a fourth entry.
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(StatusLine(pid, "SigBlk"), "0000000000000000");  // the daemon blocks SIGTERM and SIGINT
  EXPECT_EQ(StatusLine(pid, "SigIgn"), "0000000000000000");  // the daemon ignores SIGPIPE
  EXPECT_EQ(::getpgid(pid), pid);                             // a process group of its own
  std::string env = testing_support::ReadFile(proc + "/environ");
  // Entries in environ each end with a zero byte; as spaces they compare as plain text, which is
  // why the expected string ends with a space.
  std::replace(env.begin(), env.end(), '\0', ' ');
  EXPECT_EQ(env, "PATH=/usr/bin:/bin HOME=/nonexistent ");
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
  EXPECT_FALSE((*p)->Stop());
}

TEST(Owned, TheCommonEnvironmentFollowsTheCommandsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> own;
    std::vector<std::string> common;
    std::string want;  // the child's environment, entries ended by spaces
  };
  const Case cases[] = {
      {"none set", {"PATH=/usr/bin:/bin"}, {}, "PATH=/usr/bin:/bin "},
      {"added after the command's",
       {"PATH=/usr/bin:/bin", "HOME=/h"},
       {"SSL_CERT_FILE=/b.crt"},
       "PATH=/usr/bin:/bin HOME=/h SSL_CERT_FILE=/b.crt "},
      {"the command's own setting wins",
       {"PATH=/usr/bin:/bin", "SSL_CERT_FILE=/mine.crt"},
       {"SSL_CERT_FILE=/b.crt", "SSL_CERT_DIR=/d"},
       "PATH=/usr/bin:/bin SSL_CERT_FILE=/mine.crt SSL_CERT_DIR=/d "},
      // Only the whole name counts.
      {"a longer name is another",
       {"PATH=/usr/bin:/bin", "SSL_CERT_FILES=x"},
       {"SSL_CERT_FILE=/b.crt"},
       "PATH=/usr/bin:/bin SSL_CERT_FILES=x SSL_CERT_FILE=/b.crt "},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    SetCommonEnvironment(c.common);
    const std::string out = dir.path() + "/environ";
    Command cmd = Shell("cat /proc/$$/environ > " + out);
    cmd.Env = c.own;
    auto p = StartOwned(cmd, kFast);
    ASSERT_TRUE(p.ok()) << c.name;
    // The output is read only once the shell has ended, so the file is complete by then.
    ASSERT_TRUE(Eventually([&] { return !(*p)->Alive(); })) << c.name;
    std::string env = testing_support::ReadFile(out);
    std::replace(env.begin(), env.end(), '\0', ' ');
    EXPECT_EQ(env, c.want) << c.name;
  }
  // The entries apply to every later start in this process, so they must not leak into other
  // tests.
  SetCommonEnvironment({});
}

TEST(Owned, ManyChildrenLeaveNoThreadOrProcessBehind) {
  // Let the sanitizers start their own threads first.
  { auto warm = StartOwned(Shell("exit 0")); ASSERT_TRUE(warm.ok()); ASSERT_TRUE(Eventually([&] { return !(*warm)->Alive(); })); }
  const int before = ThreadCount();
  std::vector<std::shared_ptr<OwnedProcess>> children;
  for (int i = 0; i < 20; ++i) {
    // Ten children exit at once and ten keep sleeping, so Stop meets finished, finishing and
    // running ones, and must succeed for all of them.
    auto p = StartOwned(Shell(i % 2 ? "exec sleep 30" : "exit 0"), kFast);
    ASSERT_TRUE(p.ok());
    children.push_back(*p);
  }
  std::vector<std::thread> stoppers;
  for (auto& c : children) stoppers.emplace_back([c] { EXPECT_FALSE(c->Stop()); });
  for (auto& t : stoppers) t.join();
  children.clear();
  // The children's threads may end slightly after Stop returns, so the count is polled until it is
  // back at the starting value.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; })) << ThreadCount() << " vs " << before;
  EXPECT_FALSE(HasChildren());
}

TEST(Owned, ConcurrentStopsAreSerialised) {
  auto p = StartOwned(Shell("exec sleep 30"), kFast);
  ASSERT_TRUE(p.ok());
  std::vector<std::thread> threads;
  // Every caller must get success, whichever of them actually ends the child.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_FALSE((*p)->Stop()); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE((*p)->Alive());
}

TEST(Owned, ChildrenDieWithTheDaemon) {
  const char* helper = std::getenv("OWNED_HELPER");
  ASSERT_NE(helper, nullptr);
  testing_support::TempDir dir;
  testing_support::Program daemon(helper, {}, {"PATH=/usr/bin:/bin"}, dir.path());
  std::string out;
  ASSERT_TRUE(Eventually([&] {
    out = testing_support::ReadFile(dir.path() + "/out.0");
    // The newline shows that the whole number has been written; otherwise "12" could be read from
    // a pid of 1234. The pid stays valid because the helper's shell execs sleep in its place.
    return out.find('\n') != std::string::npos;
  })) << "helper printed nothing";
  // The helper's output file name follows the Program helper's numbering.
  const pid_t child = static_cast<pid_t>(std::stoi(out));
  // Signal 0 delivers nothing and only tests that the pid exists, which proves the child was
  // running before the helper is killed.
  ASSERT_EQ(::kill(child, 0), 0);
  // SIGKILL gives the helper no chance to clean up, so the child's end has to come from the
  // kernel.
  ASSERT_EQ(::kill(daemon.pid(), SIGKILL), 0);
  daemon.Wait(5s);
  // The orphan gets SIGTERM from the kernel and ends.
  EXPECT_TRUE(Eventually([&] { return ::kill(child, 0) != 0; }));
}

}  // namespace
}  // namespace connector
