// Tests of the linkd program itself, run as a real process.
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

#include "base/fd.h"
#include "base/file.h"
#include "binaries/client.h"
#include "cmd/linkd/linkd.h"
#include "connector/client.h"
#include "connector/private_file.h"
#include "httpd/server.h"
#include "ports/store.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace linkd {
namespace {

using namespace std::chrono_literals;
using testing_support::Program;
using testing_support::ProgramResult;

// The whole stderr expected from a failing run. Tests compare it with equality, so a more detailed
// message printed by the program would fail them.
const std::string kLine = std::string(kFailureLine) + "\n";

// Each test works in its own temporary directory, so its daemon, socket and lock are separate from
// any other test's. The expected locations come from Paths::From, called here with the same target
// and var that the program gets on its command line.
class LinkdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("LINKD_BINARY");
    // Checked before the assignment below, because building a std::string from a null pointer is
    // undefined. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_NE(bin, nullptr) << "LINKD_BINARY not set";
    binary_ = bin;
    var_ = dir_.path() + "/var";
    paths_ = Paths::From(dir_.path() + "/target", var_);
  }
  // Runs before the fixture's members are destroyed, so dir_ and the paths under it are still
  // usable. The socket file is the sign of a running daemon; without one there is nothing to stop.
  void TearDown() override {
    // Never leave a daemon behind.
    if (std::filesystem::exists(paths_.socket)) Linkd({"stop", paths_.target, var_});
  }

  // Returns once the action's own process has ended. After "start" the daemon lives on, which is
  // why tests that use it send "stop" themselves.
  ProgramResult Linkd(const std::vector<std::string>& args) {
    return testing_support::RunProgram(binary_, args, {"PATH=/usr/bin:/bin"}, dir_.path());
  }

  // Uses lstat, so a symbolic link is reported as a link and not as its target. A path that can't
  // be read gives 0, which matches neither a file type nor the permissions the tests expect.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
  }

  // Polls up to 1000 times with 10 ms between checks, so about ten seconds plus the time spent in
  // `cond`. The condition is tried before the first sleep, so one that already holds costs no
  // delay.
  bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing_support::TempDir dir_;
  std::string binary_, var_;
  Paths paths_;
};

TEST_F(LinkdTest, WrongArgumentCountTouchesNothing) {
  // Zero, one, two and four arguments; three (action, target, var) is the accepted count.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"status"}, {"status", paths_.target}, {"status", paths_.target, var_, "extra"}}) {
    const ProgramResult r = Linkd(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kLine);
    EXPECT_EQ(r.out, "");
  }
  // The count is checked before any directory is made, unlike an unknown action with the right
  // count, which the next test covers.
  EXPECT_FALSE(std::filesystem::exists(var_));
}

TEST_F(LinkdTest, UnknownActionStillCreatesThePrivateDataDirectory) {
  const ProgramResult r = Linkd({"restart", paths_.target, var_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kLine);
  // The mask drops the file type bits and keeps the permission bits, so exactly owner-only access
  // passes. A missing directory would give 0 and fail.
  EXPECT_EQ(Mode(paths_.data) & 07777, 0700u);
}

TEST_F(LinkdTest, StatusWithoutDaemonFailsWithTheFixedLineOnly) {
  const ProgramResult r = Linkd({"status", paths_.target, var_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kLine);
  EXPECT_EQ(r.out, "");
}

// Stopping is idempotent: with no socket there is nothing to ask, and that counts as success
// without output.
TEST_F(LinkdTest, StopWithoutSocketSucceeds) {
  const ProgramResult r = Linkd({"stop", paths_.target, var_});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(LinkdTest, StartServesTheControlSocketUntilStop) {
  ASSERT_EQ(Linkd({"start", paths_.target, var_}).exit_code, 0);
  EXPECT_TRUE(S_ISSOCK(Mode(paths_.socket)));
  EXPECT_EQ(Mode(paths_.socket) & 07777, 0600u);
  EXPECT_EQ(Mode(paths_.data) & 07777, 0700u);
  EXPECT_EQ(Linkd({"status", paths_.target, var_}).exit_code, 0);

  // A plain curl client gets answers.
  if (std::system("command -v curl >/dev/null 2>&1") == 0) {
    const std::string out = dir_.path() + "/curl.out";
    // The host in the URL is never resolved, since curl connects to the Unix socket. Without its
    // fail option curl also exits 0 on an HTTP error, so the body has to be checked separately.
    ASSERT_EQ(std::system(("curl -sS --max-time 5 --unix-socket " + paths_.socket +
                           " -X POST http://connector/status > " + out)
                              .c_str()),
              0);
    EXPECT_NE(testing_support::ReadFile(out).find(R"("state":"disconnected")"), std::string::npos);
    ASSERT_EQ(std::system(("curl -sS --max-time 5 --unix-socket " + paths_.socket +
                           " -X POST http://connector/ping > " + out)
                              .c_str()),
              0);
    // The expected body is encoded here from a default Status, so it follows changes to that
    // struct. The comparison covers the whole reply, including its closing newline.
    EXPECT_EQ(testing_support::ReadFile(out), R"({"status":)" + base::json::Encode(connector::Status{}) + "}\n");
  }

  // Starting again finds the daemon and starts nothing.
  ASSERT_EQ(Linkd({"start", paths_.target, var_}).exit_code, 0);
  EXPECT_TRUE(base::Is(base::LockFile(paths_.lock).error(), base::ErrLocked));

  const ProgramResult stop = Linkd({"stop", paths_.target, var_});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.err, "");
  // Checked without waiting: stop has to return only after the socket is gone. The lock below is
  // polled instead, because the process may hold it a little longer.
  EXPECT_FALSE(std::filesystem::exists(paths_.socket));
  // The lock is released once the daemon is gone.
  EXPECT_TRUE(WaitFor([&] { return base::LockFile(paths_.lock).ok(); }));
  EXPECT_EQ(Linkd({"status", paths_.target, var_}).exit_code, 1);
}

// The pid of the serve process working on `var`, or 0.
pid_t FindServe(const std::string& var) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // /proc also holds entries that aren't processes. Only all-digit names pass, which std::stoi
    // below relies on.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testing_support::ReadFile(entry.path() / "cmdline");
    // The kernel separates arguments with NUL bytes. "linkd\0serve\0/t/target\0/t/var\0" becomes
    // "linkd serve /t/target /t/var ", so even the last argument is followed by a space. Searching
    // for var plus a space therefore doesn't match a longer path such as /t/var2.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(" serve ") != std::string::npos && cmdline.find(var + " ") != std::string::npos) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return 0;
}

TEST_F(LinkdTest, TheDaemonInheritsNothingAndLeaksNothing) {
  // A descriptor the caller of start left open without close-on-exec.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  const ProgramResult started = Linkd({"start", paths_.target, var_});
  ::close(stray);
  ASSERT_EQ(started.exit_code, 0);
  const pid_t pid = FindServe(var_);
  ASSERT_NE(pid, 0);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int fd = std::stoi(entry.path().filename());
    // The standard streams are left out; the rule below concerns what the daemon opened or
    // inherited beyond them.
    if (fd <= 2) continue;
    ++count;
    const std::string info = testing_support::ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    const size_t at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    // The kernel prints the flags in octal after "flags:", whose six characters are skipped;
    // std::stoul passes over the tab. On x86-64 "flags:\t02000002" parses to a value containing
    // O_CLOEXEC (02000000), while 0100002 doesn't contain it.
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    // An inherited `stray` would be caught here as well, because it was opened without O_CLOEXEC.
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "descriptor " << fd << " -> " << std::filesystem::read_symlink(entry.path());
  }
  EXPECT_GE(count, 2);  // at least the lock and the listener
  EXPECT_EQ(Linkd({"stop", paths_.target, var_}).exit_code, 0);
}

TEST_F(LinkdTest, SecondServeFailsAtTheLockAndLeavesTheSocketAlone) {
  // Running serve directly, without start, makes the daemon a child of the test, so its pid and
  // exit status are available.
  Program first(binary_, {"serve", paths_.target, var_}, {"PATH=/usr/bin:/bin"}, dir_.path());
  ASSERT_TRUE(WaitFor([&] { return !connector::Client(paths_.socket).Call(base::Context::Background(), "ping").error; }));
  struct stat before {};
  ASSERT_EQ(::lstat(paths_.socket.c_str(), &before), 0);

  const ProgramResult second = Linkd({"serve", paths_.target, var_});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, kLine);

  struct stat after {};
  ASSERT_EQ(::lstat(paths_.socket.c_str(), &after), 0);
  // A socket that was removed and bound again would normally have another inode, so equality shows
  // the failed serve didn't replace the file.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(connector::Client(paths_.socket).Call(base::Context::Background(), "ping").error);

  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  const ProgramResult end = first.Wait(10s);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(paths_.socket));
  EXPECT_TRUE(base::LockFile(paths_.lock).ok());
}

TEST_F(LinkdTest, SignalsAndShutdownRequestEndTheDaemonCleanly) {
  // Both rounds use the same var, so the second also shows that a daemon starts on what a cleanly
  // ended one left behind.
  for (const char* how : {"SIGINT", "shutdown"}) {
    Program serve(binary_, {"serve", paths_.target, var_}, {"PATH=/usr/bin:/bin"}, dir_.path());
    connector::Client client(paths_.socket);
    ASSERT_TRUE(WaitFor([&] { return !client.Call(base::Context::Background(), "ping").error; })) << how;
    if (std::string(how) == "SIGINT") {
      ASSERT_EQ(::kill(serve.pid(), SIGINT), 0);
    } else {
      // The daemon answers the shutdown request before it exits, so the caller still receives a
      // final status.
      const connector::StatusResult r = client.Call(base::Context::Background(), "shutdown");
      EXPECT_FALSE(r.error) << r.error.message();
      EXPECT_EQ(r.status.State, "disconnected");
    }
    const ProgramResult end = serve.Wait(10s);
    EXPECT_EQ(end.exit_code, 0) << how;
    EXPECT_FALSE(std::filesystem::exists(paths_.socket)) << how;
    EXPECT_TRUE(base::LockFile(paths_.lock).ok()) << how;
  }
}

TEST_F(LinkdTest, FirstStartConvertsTheSingleProviderLayout) {
  ASSERT_FALSE(base::MakePrivateDir(paths_.data));
  const std::string old =
      R"({"provider":"ipv6","enabled":false,"settings":{"mappings":[{"localPort":5001,"protocol":"https","publicPort":5001}],"confirmExposure":true},"portBindings":{"dsm-https":5001}})";
  // Written before the first start, in the place the old layout used. The daemon has to move it to
  // connections/ipv6/provider.json byte for byte and create connections.json beside it.
  ASSERT_FALSE(connector::WritePrivate(paths_.data + "/provider.json", old));
  ASSERT_EQ(Linkd({"start", paths_.target, var_}).exit_code, 0);
  EXPECT_EQ(testing_support::ReadFile(paths_.data + "/connections.json"), R"({"schema":1})");
  EXPECT_EQ(testing_support::ReadFile(paths_.data + "/connections/ipv6/provider.json"), old);
  const connector::StatusResult s = connector::Client(paths_.socket).Call(base::Context::Background(), "status");
  ASSERT_FALSE(s.error);
  // All four providers are listed although only ipv6 had a saved file. Index 2 is its place in the
  // fixed order.
  ASSERT_EQ(s.status.Connections.size(), 4u);
  EXPECT_EQ(s.status.Connections[2].Provider, "ipv6");
  // The service ID comes from the key in the old file's portBindings, so the binding survived the
  // conversion.
  EXPECT_EQ(s.status.Connections[2].ServiceIDs, std::vector<std::string>{"dsm-https"});
  EXPECT_EQ(Linkd({"stop", paths_.target, var_}).exit_code, 0);
}

TEST_F(LinkdTest, LeftoverSocketFromACrashIsReplaced) {
  ASSERT_FALSE(base::MakePrivateDir(paths_.data));
  {
    auto stale = httpd::ListenUnix(paths_.socket);  // bound, then abandoned
    ASSERT_TRUE(stale.ok());
  }
  // Closing a Unix listener doesn't unlink its path. This confirms the leftover is really there,
  // as otherwise the start below would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(paths_.socket));
  ASSERT_EQ(Linkd({"start", paths_.target, var_}).exit_code, 0);
  EXPECT_EQ(Linkd({"status", paths_.target, var_}).exit_code, 0);
  EXPECT_EQ(Linkd({"stop", paths_.target, var_}).exit_code, 0);
}

// The binary service shares the control socket under "/binaries/". Only requests that stay on
// this machine are made here: status and a rollback with nothing to roll back to.
TEST_F(LinkdTest, TheBinaryServiceAnswersOnTheControlSocket) {
  Program serve(binary_, {"serve", paths_.target, var_}, {"PATH=/usr/bin:/bin"}, dir_.path());
  connector::Client client(paths_.socket);
  ASSERT_TRUE(WaitFor([&] { return !client.Call(base::Context::Background(), "ping").error; }));
  binaries::Client binary(paths_.socket);
  base::Result<binaries::Status> status = binary.Call(base::Context::Background(), "status", "netbird");
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->Product, "netbird");
  EXPECT_EQ(status->Phase, "idle");
  // The error travels back over the socket and still equals the constant in this process, so
  // callers can test for it.
  EXPECT_EQ(binary.Call(base::Context::Background(), "rollback", "netbird").error(), binaries::ErrNoPrevious);
  // "cloudflare" is a connection provider but not a product the binary service knows.
  EXPECT_EQ(binary.Call(base::Context::Background(), "status", "cloudflare").error().message(), "unknown binary");
  EXPECT_EQ(testing_support::RawRequest(paths_.socket, "GET", "/binaries/status", "").status, 405);
  // The control routes are still the control handler's.
  EXPECT_FALSE(client.Call(base::Context::Background(), "status").error);
  ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
  EXPECT_EQ(serve.Wait(10s).exit_code, 0);
}

TEST_F(LinkdTest, ConnectsAreRefusedUntilTheirProviderAndPortsAreWired) {
  Program serve(binary_, {"serve", paths_.target, var_}, {"PATH=/usr/bin:/bin"}, dir_.path());
  connector::Client client(paths_.socket);
  ASSERT_TRUE(WaitFor([&] { return !client.Call(base::Context::Background(), "ping").error; }));
  struct Case {
    const char* provider;
    const char* error;
  } cases[] = {
      {"tailscale", "choose one to sixteen port mappings"},  // its runtime answers, its rules first
      {"netbird", "download verified connector binaries before connecting"},
  };
  for (const Case& c : cases) {
    connector::Request request;
    request.Provider = c.provider;
    // Confirmed in advance, so a missing confirmation can't be the reason for the refusal. No
    // mappings are set, which is what tailscale's message is about.
    request.ConfirmExposure = true;
    const connector::StatusResult r =
        client.Call(base::Context::Background(), "connect", base::json::ToValue(request));
    EXPECT_EQ(r.error.message(), c.error) << c.provider;
  }
  const connector::StatusResult status = client.Call(base::Context::Background(), "status");
  // The refused connects left nothing connected; the overall status covers several providers and
  // so names none of them.
  EXPECT_EQ(status.status.Provider, "multiple");
  EXPECT_EQ(status.status.State, "disconnected");
  ASSERT_EQ(status.status.Connections.size(), 4u);
  const char* order[] = {"cloudflare", "tailscale", "ipv6", "netbird"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(status.status.Connections[i].Provider, order[i]);
  ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
  EXPECT_EQ(serve.Wait(10s).exit_code, 0);
}

// The app's view of the port observation against a real daemon: current while the daemon runs
// (its POSIX lock, asked without taking it), stale at once when it is gone however it ended.
TEST_F(LinkdTest, ThePortObservationCountsOnlyWhileTheDaemonRuns) {
  const ports::Store app(var_, ports::LockHolderRuns(paths_.lock));
  // Lists afresh on each call, so a change in the daemon's life shows at the very next one.
  const auto state = [&] { return app.List(base::Context::Background(), nullptr)->MappingState; };
  const std::string observation = var_ + "/ports-observation.json";
  // SIGKILL gives the daemon no chance to clean up, SIGTERM does. With SIGKILL first, the check
  // that opens the second round also shows that the kernel released the dead daemon's lock.
  for (const int signo : {SIGKILL, SIGTERM}) {
    EXPECT_FALSE(ports::LockHolderRuns(paths_.lock)());
    Program serve(binary_, {"serve", paths_.target, var_}, {"PATH=/usr/bin:/bin"}, dir_.path());
    // Serving, the previous run's observation is gone; then the first step's is written.
    ASSERT_TRUE(WaitFor([&] { return !connector::Client(paths_.socket).Call(base::Context::Background(), "ping").error; }));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(observation); })) << "observed at start";
    EXPECT_TRUE(ports::LockHolderRuns(paths_.lock)());
    // What the daemon observed, as if it had published the plan; it rewrites only on a change.
    ports::Observation applied;
    applied.CheckedAt = base::SystemClock().Now();
    applied.State = ports::kApplied;
    ASSERT_FALSE(ports::atomicSave(observation, ports::json::Encode(applied)));
    EXPECT_EQ(state(), ports::kApplied);

    // Two apps asking at once disturb neither each other nor the daemon.
    std::vector<std::thread> apps;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 2; ++i) {
      apps.emplace_back([&] {
        // Each wrong answer adds 1, so the two threads make 200 checks in all; the counter is
        // atomic because both add to it.
        for (int k = 0; k < 100; ++k) wrong += state() != ports::kApplied;
      });
    }
    for (auto& t : apps) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(base::Is(base::LockFile(paths_.lock).error(), base::ErrLocked)) << "the daemon's flock is untouched";
    EXPECT_FALSE(connector::Client(paths_.socket).Call(base::Context::Background(), "ping").error);

    // A lock file replaced by a link to it or by a FIFO is refused: not running.
    const std::string moved = paths_.data + "/moved.lock";
    // A rename keeps the inode, and the daemon's lock belongs to the open file, not its name. The
    // moved file stays locked, so the refusals below come from what now stands at the path.
    std::filesystem::rename(paths_.lock, moved);
    std::filesystem::create_symlink(moved, paths_.lock);
    EXPECT_EQ(state(), ports::kNeedsAttention);
    std::filesystem::remove(paths_.lock);
    ASSERT_EQ(::mkfifo(paths_.lock.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so it matters that this
    // call returns at all.
    EXPECT_EQ(state(), ports::kNeedsAttention);
    std::filesystem::remove(paths_.lock);
    std::filesystem::rename(moved, paths_.lock);
    // Restoring the original file is enough for the observation to count again, without restarting
    // the daemon.
    EXPECT_EQ(state(), ports::kApplied);

    ASSERT_EQ(::kill(serve.pid(), signo), 0);
    (void)serve.Wait(10s);
    EXPECT_NE(state(), ports::kApplied) << "the next call after the daemon ended, signal " << signo;
    // A killed daemon leaves its socket file behind. Removing it gives the next round a clean
    // start, and removing a missing file is no error.
    std::filesystem::remove(paths_.socket);
  }
}

// Everything under `dir` with what a write would change.
std::map<std::string, std::tuple<ino_t, off_t, int64_t, int64_t>> Files(const std::string& dir) {
  std::map<std::string, std::tuple<ino_t, off_t, int64_t, int64_t>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    // A file that vanished between the listing and this call is left out of the snapshot.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    // The inode reveals a file replaced by one with equal content, and the change time reveals a
    // metadata change that leaves size and modification time alone. Times are in nanoseconds: 2 s
    // and 5 ns become 2000000005.
    out[e.path().string()] = {st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                              st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
  }
  return out;
}

// The daemon, with nothing connected and its reconciliation every 10 ms, through more steps
// than a minute holds at 5 s: nothing under its directories changes until the settings do.
TEST_F(LinkdTest, AnIdleDaemonWritesNothing) {
  Build build;
  build.reconcile_interval = 10ms;
  base::Error served;
  // Runs inside the test process because the interval is part of Build, which the command line
  // can't set. `served` is written by this thread and may be read only after the join.
  std::thread daemon([&] { served = linkd::Run({"serve", paths_.target, var_}, "", Timing{}, build); });
  const std::string observation = var_ + "/ports-observation.json";
  connector::Client client(paths_.socket);
  const bool up = WaitFor([&] {
    return !client.Call(base::Context::Background(), "ping").error && std::filesystem::exists(observation);
  });
  // A plain condition, not a fatal assertion: returning here would skip the shutdown and join, and
  // destroying a joinable std::thread ends the whole process. The failure is reported after the
  // block.
  if (up) {
    std::this_thread::sleep_for(100ms);  // start-up's own writes settle
    const auto before = Files(var_);
    // 12 steps fit in a minute at 5 s, so this allows for four minutes' worth: 48 steps of 10 ms,
    // or 480 ms.
    std::this_thread::sleep_for(12 * 4 * build.reconcile_interval);
    // Comparing whole maps also catches files that were added or removed.
    EXPECT_EQ(Files(var_), before);
    // Still reconciling: a settings change is observed.
    const ports::Store store(var_, ports::Running);
    ports::Input in;
    in.Name = "svc";
    in.Protocol = "tcp";
    in.Port = 8080;
    ASSERT_TRUE(store.Upsert(base::Context::Background(), nullptr, in).ok());
    // The wait above ensured the observation existed before the snapshot, so `at` finds it. Any
    // change of inode, size or times counts as a new observation.
    EXPECT_TRUE(WaitFor([&] { return Files(var_)[observation] != before.at(observation); }));
  }
  EXPECT_TRUE(up);
  (void)client.Call(base::Context::Background(), "shutdown");
  daemon.join();
  EXPECT_FALSE(served) << served.message();
}

}  // namespace
}  // namespace linkd
