// velmora-daemon against real processes, run as the unprivileged package account (it refuses
// root), exactly as a package script calls it.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/digest.h"
#include "base/json.h"
#include "testing/process.h"
#include "velmora/velmora.h"

namespace velmora::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ProgramResult;

constexpr const char* kAccount = "corvane-pkg";

// Each test gets its own temporary tree: a package directory owned by root and a data directory
// owned by the account. Run() calls the copied binary once per action, as that account, and the
// tests judge exit status, error text, files and live processes. Across these tests, status 0
// means running, 3 not running and 1 an error.
class VelmoraTest : public ::testing::Test {
 protected:
  // The skip comes before the temporary directory is made, so base_ stays empty and TearDown() has
  // nothing to do.
  void SetUp() override {
    passwd* pw = ::getpwnam(kAccount);
    if (pw == nullptr || ::geteuid() != 0) GTEST_SKIP() << "needs root and the account " << kAccount;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/corvane-vd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp creates the directory with mode 0700 for root, and the account could not pass
    // through it without the wider mode.
    base_ = tmpl;
    ::chmod(base_.c_str(), 0755);
    // Everything the account runs must be reachable by it: copies of the programs.
    bin_ = base_ + "/velmora-daemon";
    fs::copy_file(VELMORA_BINARY, bin_);
    pkg_ = base_ + "/pkg";
    var_ = base_ + "/var";
    fs::create_directories(pkg_ + "/daemon/payload");
    fs::create_directories(var_);
    // Only the data directory is handed over; the package files stay root's, so the account can
    // run but not change them.
    ASSERT_EQ(::chown(var_.c_str(), uid_, gid_), 0);
    // exec replaces the shell, so the recorded pid is that of sleep itself and SIGTERM ends it
    // directly.
    Payload("sleeper.sh", "exec sleep 60");
    Config("sleeper.sh");
  }
  void TearDown() override {
    if (base_.empty()) return;
    // Several tests end with a daemon still running. It is stopped while its configuration and
    // socket still exist, since the request needs both.
    Run("stop");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Writes an executable shell script, replacing one of the same name. The temporary stream is
  // closed at the end of its statement, which matters because a file still open for writing cannot
  // be executed.
  void Payload(const std::string& name, const std::string& body) {
    const std::string path = pkg_ + "/daemon/payload/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  // `extra` is placed just before the final brace, so it must begin with a comma. The environment
  // lists B before A and gives A a placeholder, so one configuration exercises both the sorting
  // and the expansion.
  void Config(const std::string& exec, const std::string& extra = "", int stop = 3, int status = 2,
              const std::string& package = kAccount, const std::string& args = "[]") {
    std::ofstream(pkg_ + "/daemon/config.json")
        << R"({"package":")" << package << R"(","exec":")" << exec << R"(","args":)" << args
        << R"(,"env":{"B":"2","A":"${SYNOPKG_PKGVAR}"},"timeouts":{"start":5,"stop":)" << stop << R"(,"status":)"
        << status << R"(,"uninstall":5})" << extra << "}";
  }
  void RawConfig(const std::string& text) { std::ofstream(pkg_ + "/daemon/config.json") << text; }
  // Hashes the file as it is now, so a planted record must be built after the last change to the
  // configuration.
  std::string Digest() const { return base::Sha256Hex(testing_support::ReadFile(pkg_ + "/daemon/config.json")); }
  // The test writes as root, so owner and mode are set to what the daemon accepts; otherwise the
  // record would be refused as foreign before its content counted.
  void PlantRecord(const std::string& json) {
    std::ofstream(State("daemon.pid")) << json;
    ASSERT_EQ(::chown(State("daemon.pid").c_str(), uid_, gid_), 0);
    ASSERT_EQ(::chmod(State("daemon.pid").c_str(), 0600), 0);
  }
  // A connection to the running supervisor's control socket, as any local client could open.
  base::UniqueFd DialControl() const {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = State("ctl.sock");
    // The fixture's socket path is 42 bytes, 22 for the temporary directory and 20 for
    // "/var/daemon/ctl.sock", well within the address. The zeroed structure supplies the NUL.
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  }
  // Everything the peer sends until it closes, or until `limit` passes.
  static std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      // The marker makes an exact comparison fail when the peer answered correctly but kept the
      // connection open.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return out + "<open>";
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      // A reset counts as closed, just like an orderly end.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ProgramResult Run(const std::string& action, bool as_root = false) { return RunWith(action, var_, as_root); }
  ProgramResult RunWith(const std::string& action, const std::string& var, bool as_root = false) {
    // setpriv drops user, group and supplementary groups before it runs the daemon, so no right of
    // root's remains to hide a permission error.
    std::vector<std::string> args = {"--reuid=" + std::string(kAccount), "--regid=" + std::string(kAccount),
                                     "--clear-groups", bin_, action, pkg_, var};
    if (as_root) return testing_support::RunProgram(bin_, {action, pkg_, var}, {"PATH=/usr/bin:/bin"}, base_);
    return testing_support::RunProgram("/usr/bin/setpriv", args, {"PATH=/usr/bin:/bin"}, base_, 30s);
  }
  std::string State(const std::string& name) const { return var_ + "/daemon/" + name; }
  // The decoding error is dropped, so callers first make sure that a start has succeeded and a
  // record exists.
  record Record() const {
    record r;
    (void)base::json::Decode(testing_support::ReadFile(State("daemon.pid")), r, base::json::Mode::kLenient);
    return r;
  }
  // A zombie counts as dead because its birth is not usable. A killed process may stay one for a
  // moment until its parent reaps it.
  static bool Alive(int64_t pid) {
    const std::string stat = testing_support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && parseBirth(stat).usable;
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string base_, bin_, pkg_, var_;
};

TEST_F(VelmoraTest, RootIsRefusedBeforeAnythingIsTouched) {
  const ProgramResult r = Run("status", /*as_root=*/true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "daemon requires a non-root package account\n");
  // The missing directory shows that the refusal comes before any state is created; root would
  // otherwise leave files the account could not use.
  EXPECT_FALSE(fs::exists(var_ + "/daemon"));
  EXPECT_EQ(testing_support::RunProgram(bin_, {"status"}, {}, base_).exit_code, 1);  // wrong count: no message
}

// Uses "status" throughout, because the configuration is checked before any action runs and a bad
// one needs no daemon to be detected. The deadline cases lie just outside the range: status 0 and
// 11, and stop 1, which would leave SIGTERM no time once the final second is kept for SIGKILL.
TEST_F(VelmoraTest, ConfigurationRules) {
  struct Case {
    std::function<void()> setup;
    const char* error;
  } cases[] = {
      {[&] { Config("sleeper.sh", "", 3, 2, "root"); }, "daemon requires its configured package account\n"},
      {[&] { Config("../sleeper.sh"); }, "invalid fixed executable\n"},
      {[&] { Config("/bin/sleep"); }, "invalid fixed executable\n"},
      {[&] { Config("a//sleeper.sh"); }, "invalid fixed executable\n"},
      {[&] { Config("./sleeper.sh"); }, "invalid fixed executable\n"},
      {[&] { Config("sleeper.sh", "", 3, 0); }, "invalid daemon deadlines\n"},
      {[&] { Config("sleeper.sh", "", 3, 11); }, "invalid daemon deadlines\n"},
      {[&] { Config("sleeper.sh", "", 1); }, "invalid daemon deadlines\n"},
  };
  for (const Case& c : cases) {
    c.setup();
    const ProgramResult r = Run("status");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.error);
  }
  Config("sleeper.sh", R"(,"extra":1)");
  const ProgramResult r = Run("status");
  EXPECT_EQ(r.exit_code, 1);
  // Only a fragment is compared, since the message also carries other text.
  EXPECT_NE(r.err.find("unknown key"), std::string::npos) << r.err;
}

// Changes one property at a time and restores it before the next, so each refusal has a single
// cause: directory mode, record mode, link count, then file type.
TEST_F(VelmoraTest, ForeignStateIsRefused) {
  EXPECT_EQ(Run("status").exit_code, 3);  // creates the state directory
  ASSERT_EQ(::chmod((var_ + "/daemon").c_str(), 0750), 0);
  EXPECT_EQ(Run("status").err, "foreign daemon state directory\n");
  ASSERT_EQ(::chmod((var_ + "/daemon").c_str(), 0700), 0);

  std::ofstream(State("daemon.pid")) << "{}";
  ASSERT_EQ(::chown(State("daemon.pid").c_str(), uid_, gid_), 0);
  ASSERT_EQ(::chmod(State("daemon.pid").c_str(), 0644), 0);
  EXPECT_EQ(Run("stop").err, "foreign daemon record\n");
  ASSERT_EQ(::chmod(State("daemon.pid").c_str(), 0600), 0);
  // A second hard link raises the link count to 2 while owner and mode stay correct, so the count
  // alone causes the refusal.
  ASSERT_EQ(::link(State("daemon.pid").c_str(), (var_ + "/daemon/tmp/second").c_str()), 0);
  EXPECT_EQ(Run("stop").err, "foreign daemon record\n");
  fs::remove(var_ + "/daemon/tmp/second");
  fs::remove(State("daemon.pid"));
  // The target is a readable regular file, so following the link would succeed; the link itself
  // has to be noticed.
  fs::create_symlink("/etc/passwd", State("daemon.pid"));
  EXPECT_EQ(Run("stop").err, "foreign daemon record\n");
  fs::remove(State("daemon.pid"));
}

// Follows one daemon through its whole life. The payload is a copy of the sleep binary, not a
// script, because a shell in between could add variables of its own and spoil the exact comparison
// of the environment.
TEST_F(VelmoraTest, StartStatusStop) {
  fs::copy_file("/usr/bin/sleep", pkg_ + "/daemon/payload/sleep");
  Config("sleep", "", 3, 2, kAccount, R"(["60"])");
  ProgramResult r = Run("status");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "");
  r = Run("start");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Run("status").exit_code, 0);
  EXPECT_EQ(Run("start").exit_code, 0);  // already running
  const record rec = Record();
  EXPECT_TRUE(Alive(rec.Child));
  EXPECT_TRUE(Alive(rec.Supervisor));
  // Neither the start pipe nor the owner lock reaches the program.
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(rec.Child) + "/fd")) fds.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  struct stat st {};
  ASSERT_EQ(::lstat(State("ctl.sock").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The child's environment: fixed entries, then the configured ones sorted by name.
  std::string env = testing_support::ReadFile("/proc/" + std::to_string(rec.Child) + "/environ");
  // Entries in environ end with a NUL byte; newlines make the whole block comparable as one
  // string.
  std::replace(env.begin(), env.end(), '\0', '\n');
  EXPECT_EQ(env, "PATH=/usr/bin:/bin\nHOME=" + var_ + "\nTMPDIR=" + var_ + "/daemon/tmp\nA=" + var_ + "\nB=2\n");

  r = Run("stop");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(Alive(rec.Child));
  EXPECT_FALSE(fs::exists(State("daemon.pid")));
  EXPECT_FALSE(fs::exists(State("ctl.sock")));
  // A requested stop removes the record, so the state reads as not running rather than failed.
  EXPECT_EQ(Run("status").exit_code, 3);
  EXPECT_EQ(Run("stop").exit_code, 0);  // nothing running
}

TEST_F(VelmoraTest, ACrashedChildIsReportedAndClearedByTheNextStart) {
  // Two seconds outlast the one-second startup grace, so the start succeeds and the exit falls
  // into the supervision loop. The 2.5 second pause below begins after the start has returned and
  // so covers the rest of the program's life.
  Payload("crasher.sh", "sleep 2; exit 3");
  Config("crasher.sh");
  ASSERT_EQ(Run("start").exit_code, 0);
  std::this_thread::sleep_for(2500ms);
  // The supervisor has gone but left its record, which makes this status 1 and not 3.
  const ProgramResult r = Run("status");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "daemon failed or supervisor unavailable\n");
  Payload("crasher.sh", "exec sleep 60");  // same configuration, a program that now stays
  const ProgramResult again = Run("start");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Run("status").exit_code, 0);
}

// The added space leaves the JSON meaning unchanged but alters the file's digest, and the digest
// is what identifies the installation. Restoring the exact bytes restores the match, so the stop
// works again.
TEST_F(VelmoraTest, AChangedConfigurationIsAnotherInstallation) {
  ASSERT_EQ(Run("start").exit_code, 0);
  const std::string original = testing_support::ReadFile(pkg_ + "/daemon/config.json");
  std::ofstream(pkg_ + "/daemon/config.json") << original << " ";
  EXPECT_EQ(Run("status").err, "daemon inventory mismatch\n");
  std::ofstream(pkg_ + "/daemon/config.json") << original;
  EXPECT_EQ(Run("stop").exit_code, 0);
}

TEST_F(VelmoraTest, AReusedPidIsNeverSignalled) {
  ASSERT_EQ(Run("status").exit_code, 3);
  // A live process that the daemon did not start. The record gives its real pid with birth "1", a
  // start one tick after boot, which cannot be its own.
  testing_support::Program other("/bin/sleep", {"30"}, {}, base_);
  std::this_thread::sleep_for(50ms);
  record planted{999999, other.pid(), "1", ""};
  // The digest must match for the record to be read at all.
  ASSERT_EQ(Run("start").exit_code, 0);
  planted.Digest = Record().Digest;
  // Digest and supervisor pid come from a real run, so the birth is the only thing that can tell
  // the recorded child from this process.
  planted.Supervisor = Record().Supervisor;
  ASSERT_EQ(Run("stop").exit_code, 0);
  std::ofstream(State("daemon.pid")) << base::json::Encode(planted);
  ASSERT_EQ(::chown(State("daemon.pid").c_str(), uid_, gid_), 0);
  ASSERT_EQ(::chmod(State("daemon.pid").c_str(), 0600), 0);
  EXPECT_EQ(Run("stop").exit_code, 0);  // the recorded child is gone: its pid now has another birth
  EXPECT_TRUE(other.Running());
  EXPECT_FALSE(fs::exists(State("daemon.pid")));
}

TEST_F(VelmoraTest, AChildIgnoringSigtermIsKilledWithinTheStopBudget) {
  // The script ignores SIGTERM, so only the second stage of the stop can end it.
  Payload("stubborn.sh", "trap '' TERM; while :; do sleep 1; done");
  // With a stop budget of 2 seconds, SIGTERM gets 2 - 1 = 1 second and SIGKILL follows.
  Config("stubborn.sh", "", 2);
  ASSERT_EQ(Run("start").exit_code, 0);
  // Read before the stop, which removes the record.
  const record rec = Record();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("stop").exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // SIGKILL after 1 s, not a hang
  EXPECT_FALSE(Alive(rec.Child));
}

TEST_F(VelmoraTest, ActionsWaitForEachOtherOnlyWithinTheirBudget) {
  std::ofstream(pkg_ + "/daemon/config.json")
      << R"({"package":"corvane-pkg","exec":"sleeper.sh","args":[],"env":{},)"
      << R"("timeouts":{"start":2,"stop":2,"status":1,"uninstall":2}})";
  ASSERT_EQ(Run("status").exit_code, 3);  // creates the state directory and its lock file
  // The test opens the lock file itself, so its flock belongs to another open file and conflicts
  // with the one the command takes.
  const int held = ::open(State("command.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // another action in progress
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult r = Run("start");
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(held);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "daemon lock busy\n");
  // The start budget is 2 seconds; the bound sits 100 ms lower to allow for rounding. Together
  // with the error text it shows that the command waited rather than giving up at once.
  EXPECT_GE(waited, 1900ms);
  // Without the lock the start must not have reached the point where a record is written.
  EXPECT_FALSE(fs::exists(State("daemon.pid")));
}

// Even exit status 0 is a failed start if it falls within the grace second. The supervisor closes
// the start pipe without "ready", so the command can report only "EOF"; the actual reason is found
// in the log.
TEST_F(VelmoraTest, AChildExitingDuringStartupFailsTheStart) {
  Payload("quick.sh", "exit 0");
  Config("quick.sh");
  const ProgramResult r = Run("start");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "EOF\n");
  EXPECT_NE(testing_support::ReadFile(State("daemon.log")).find("daemon exited during startup"), std::string::npos);
}

TEST_F(VelmoraTest, WhatCannotReachTheProgramIntactIsAnInvalidConfiguration) {
  const std::string timeouts = R"("timeouts":{"start":5,"stop":3,"status":2,"uninstall":5})";
  auto config = [&](const std::string& exec, const std::string& args, const std::string& env,
                    const std::string& extra = "") {
    return R"({"package":"corvane-pkg","exec":")" + exec + R"(","args":)" + args + R"(,"env":)" + env + "," +
           timeouts + extra + "}";
  };
  const std::string cases[] = {
      // The three entries the supervisor sets itself.
      config("sleeper.sh", "[]", R"({"PATH":"/tmp/evil"})"),
      config("sleeper.sh", "[]", R"({"HOME":"/tmp"})"),
      config("sleeper.sh", "[]", R"({"TMPDIR":"/tmp"})"),
      // A NUL byte would silently cut the C string the program receives.
      config(R"(sleeper.sh\u0000.bak)", "[]", "{}"),
      config("sleeper.sh", R"(["--flag\u0000ignored"])", "{}"),
      config("sleeper.sh", "[]", "{}", R"(,"uninstall_args":["--purge\u0000"])"),
      config("sleeper.sh", "[]", R"({"A\u0000B":"1"})"),
      config("sleeper.sh", "[]", R"({"A":"1\u0000B=2"})"),
  };
  for (const std::string& text : cases) {
    RawConfig(text);
    const ProgramResult r = Run("status");
    EXPECT_EQ(r.exit_code, 1) << text;
    EXPECT_EQ(r.err, "invalid daemon config\n") << text;
  }
  // After all the refusals there is still no state directory, so the configuration is judged
  // before anything is created.
  EXPECT_FALSE(fs::exists(var_ + "/daemon"));
  RawConfig(config("sleeper.sh", R"(["--flag"])", R"({"PATHS":"x","LANG":"C"})"));
  EXPECT_EQ(Run("status").exit_code, 3);  // names that only resemble the fixed ones are fine
}

TEST_F(VelmoraTest, TheConfigurationIsNeitherALinkNorAFifo) {
  const std::string path = pkg_ + "/daemon/config.json";
  fs::rename(path, pkg_ + "/daemon/real.json");
  // The link leads to the same valid file, so only its being a link can cause the refusal.
  fs::create_symlink("real.json", path);
  ProgramResult r = Run("status");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "invalid daemon config\n");
  fs::remove(path);
  // Opening a FIFO for reading normally blocks until a writer appears. The time limit below
  // catches an open that waits.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  const auto start = std::chrono::steady_clock::now();
  r = Run("status");
  EXPECT_EQ(r.exit_code, 1);  // not left waiting for a writer
  EXPECT_EQ(r.err, "invalid daemon config\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(fs::exists(var_ + "/daemon"));
}

TEST_F(VelmoraTest, AStatePathTooLongForTheControlSocketIsRefusedBeforeAnythingIsCreated) {
  // The socket is <data>/daemon/ctl.sock; an address holds 107 bytes of path and its NUL.
  const size_t fixed = std::string("/daemon/ctl.sock").size();
  struct Case {
    // Length of the whole socket path in bytes, without the NUL.
    size_t total;
    bool fits;
  } cases[] = {{107, true}, {108, false}, {200, false}};
  for (const Case& c : cases) {
    // Pads the directory name to hit the length exactly. For 107, with a 22-byte base: 107 - 16 -
    // 22 - 1 = 68 letters, where the 1 is the slash between them.
    const std::string var = base_ + "/" + std::string(c.total - fixed - base_.size() - 1, 'v');
    ASSERT_EQ((var + "/daemon/ctl.sock").size(), c.total);
    fs::create_directories(var);
    ASSERT_EQ(::chown(var.c_str(), uid_, gid_), 0);
    if (c.fits) {
      const ProgramResult started = RunWith("start", var);
      EXPECT_EQ(started.exit_code, 0) << started.err;
      EXPECT_TRUE(fs::exists(var + "/daemon/ctl.sock"));
      EXPECT_EQ(RunWith("status", var).exit_code, 0);
      // This daemon runs outside var_, so TearDown() would not stop it.
      EXPECT_EQ(RunWith("stop", var).exit_code, 0);
    } else {
      const ProgramResult r = RunWith("start", var);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "daemon state path too long for its control socket\n");
      EXPECT_FALSE(fs::exists(var + "/daemon")) << c.total;
    }
    fs::remove_all(var);
  }
}

// Both records carry the right digest and an empty birth, and an empty birth matches any existing
// process. That leaves the range of the pids as the only ground for refusing them.
TEST_F(VelmoraTest, ARecordedPidBeyondTheRangeOfPidsIsAMismatch) {
  ASSERT_EQ(Run("status").exit_code, 3);  // creates the state directory
  testing_support::Program other("/bin/sleep", {"30"}, {}, base_);
  // Cut to 32 bits, 4294967297 would name pid 1, which is always alive.
  const std::string cases[] = {
      R"({"supervisor":999999,"child":4294967297,"birth":"","digest":")" + Digest() + R"("})",
      R"({"supervisor":4294967296,"child":)" + std::to_string(other.pid()) + R"(,"birth":"","digest":")" +
          Digest() + R"("})",
  };
  for (const std::string& rec : cases) {
    PlantRecord(rec);
    // "stop" is the risky action, since it could signal the pid; "status" could wrongly report a
    // running daemon.
    for (const char* action : {"stop", "status"}) {
      const ProgramResult r = Run(action);
      EXPECT_EQ(r.exit_code, 1) << action << " " << rec;
      EXPECT_EQ(r.err, "daemon inventory mismatch\n") << action << " " << rec;
    }
    EXPECT_TRUE(fs::exists(State("daemon.pid")));  // nothing was cleared on its word
  }
  // The second record names this process as its child, so it would have been the one to suffer
  // from a stop.
  EXPECT_TRUE(other.Running());
  fs::remove(State("daemon.pid"));
}

TEST_F(VelmoraTest, RequestsOtherThanItsOwnAreRefusedAndChangeNothing) {
  ASSERT_EQ(Run("start").exit_code, 0);
  const record before = Record();
  // It has the length of a digest, so only the comparison with the supervisor's own can refuse it.
  const std::string stale(64, '0');
  // Covers a wrong digest for both verbs, an unknown verb with the right digest, a trailing space
  // and an empty line. The supervisor compares the entire line, so nearly right is still refused.
  const std::string cases[] = {
      "status " + stale + "\n",
      "stop " + stale + "\n",
      "restart " + Digest() + "\n",
      "stop " + Digest() + " \n",
      "\n",
  };
  for (const std::string& line : cases) {
    // A new connection for each line, because the supervisor reads one request and then closes.
    base::UniqueFd fd = DialControl();
    ASSERT_EQ(::send(fd.Get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(ReadUntilClosed(fd.Get(), 5000ms), "refused\n") << line;
  }
  EXPECT_EQ(Run("status").exit_code, 0);
  // The same child pid shows that none of the lines stopped or replaced the program.
  EXPECT_EQ(Record().Child, before.Child);
  EXPECT_TRUE(Alive(before.Child));
}

TEST_F(VelmoraTest, ASilentConnectionIsClosedAtTheStatusDeadlineAndServingGoesOn) {
  // The status timeout is also the supervisor's limit for reading a request, so one second keeps
  // the test short.
  Config("sleeper.sh", "", 3, /*status=*/1);
  ASSERT_EQ(Run("start").exit_code, 0);
  // Connected but never sends anything, so the supervisor stays in its read until the deadline.
  base::UniqueFd silent = DialControl();
  const auto start = std::chrono::steady_clock::now();
  // An empty result means that the peer closed without a word; a connection left open would give
  // "<open>".
  EXPECT_EQ(ReadUntilClosed(silent.Get(), 5000ms), "");  // closed unanswered
  const auto held = std::chrono::steady_clock::now() - start;
  // Slightly under one second, because the supervisor may accept the connection just before the
  // clock here starts.
  EXPECT_GE(held, 900ms);
  EXPECT_LT(held, 3s);
  // Clients are handled one after another, so this answer shows that the silent one no longer
  // blocks the loop.
  EXPECT_EQ(Run("status").exit_code, 0);
  EXPECT_TRUE(Alive(Record().Child));
}

// Runs the step in four ways: success, failure, timeout and not configured. In each of them the
// daemon must already be stopped and its record gone, so a failing step never leaves the program
// running.
TEST_F(VelmoraTest, UninstallStopsTheDaemonThenRunsTheUninstallStep) {
  struct Case {
    std::string step;          // what the program does when called with --uninstall
    std::string uninstall_args;
    int uninstall_seconds;
    int exit_code;
    std::string err;
    bool marker;
  } cases[] = {
      {R"(touch "$HOME/uninstalled")", R"(,"uninstall_args":["--uninstall"])", 5, 0, "", true},
      {"exit 3", R"(,"uninstall_args":["--uninstall"])", 5, 1, "exit status 3\n", false},
      {"exec sleep 60", R"(,"uninstall_args":["--uninstall"])", 2, 1, "daemon uninstall timeout\n", false},
      {R"(touch "$HOME/uninstalled")", "", 5, 0, "", false},  // no uninstall step configured
  };
  for (const Case& c : cases) {
    // One script plays both roles: with --uninstall as its first argument it performs the step,
    // otherwise it stays as the daemon. The bare exit passes on the status of the step's last
    // command.
    Payload("both.sh", R"(if [ "$1" = --uninstall ]; then )" + c.step + "; exit; fi; exec sleep 60");
    // Written raw because Config() fixes the uninstall timeout at 5 seconds, while the timeout
    // case needs 2.
    RawConfig(R"({"package":"corvane-pkg","exec":"both.sh","args":[],"env":{})" + c.uninstall_args +
              R"(,"timeouts":{"start":5,"stop":3,"status":2,"uninstall":)" + std::to_string(c.uninstall_seconds) +
              "}}");
    ASSERT_EQ(Run("start").exit_code, 0) << c.step;
    const record running = Record();
    const ProgramResult r = Run("uninstall");
    EXPECT_EQ(r.exit_code, c.exit_code) << c.step;
    EXPECT_EQ(r.err, c.err) << c.step;
    EXPECT_EQ(fs::exists(var_ + "/uninstalled"), c.marker) << c.step;
    EXPECT_FALSE(Alive(running.Child)) << c.step;
    EXPECT_FALSE(fs::exists(State("daemon.pid"))) << c.step;
    EXPECT_EQ(Run("status").exit_code, 3) << c.step;
    // Removed so that a marker from one case cannot satisfy or spoil the next.
    fs::remove(var_ + "/uninstalled");
  }
}

// New pids on both levels show that the supervisor was replaced too, not just the child beneath
// it. The first child must also be gone, or two programs would share one data directory.
TEST_F(VelmoraTest, RestartReplacesTheRunningProgram) {
  ASSERT_EQ(Run("start").exit_code, 0);
  const record first = Record();
  const ProgramResult r = Run("restart");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const record second = Record();
  EXPECT_NE(second.Child, first.Child);
  EXPECT_NE(second.Supervisor, first.Supervisor);
  EXPECT_FALSE(Alive(first.Child));
  EXPECT_TRUE(Alive(second.Child));
  EXPECT_EQ(Run("status").exit_code, 0);
  // Restart of nothing running simply starts.
  ASSERT_EQ(Run("stop").exit_code, 0);
  EXPECT_EQ(Run("restart").exit_code, 0);
  EXPECT_EQ(Run("status").exit_code, 0);
}

TEST_F(VelmoraTest, SupervisesLinkd) {
  // The sample package layout: its configuration, with linkd as the payload.
  fs::copy_file(LINKD_BINARY, pkg_ + "/daemon/payload/linkd");
  // SetUp() has already written a configuration, so the copy has to overwrite it.
  fs::copy_file(std::string(CORVANE_SOURCE_DIR) + "/standins/package/daemon/config.json", pkg_ + "/daemon/config.json",
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(Run("start").exit_code, 0);
  EXPECT_EQ(Run("status").exit_code, 0);
  // Asks linkd itself for its status, under the same account and directories, so the check does
  // not rest on the supervisor's word alone.
  const std::vector<std::string> as_account = {"--reuid=" + std::string(kAccount), "--regid=" + std::string(kAccount),
                                               "--clear-groups", pkg_ + "/daemon/payload/linkd", "status", pkg_, var_};
  EXPECT_EQ(testing_support::RunProgram("/usr/bin/setpriv", as_account, {"PATH=/usr/bin:/bin"}, base_).exit_code, 0);
  EXPECT_EQ(Run("stop").exit_code, 0);
  // The supervisor removes only its own socket and record. This one can disappear only if linkd
  // cleans up on SIGTERM, which it could not do if it were killed.
  EXPECT_FALSE(fs::exists(var_ + "/connect/control.sock"));
}

}  // namespace
}  // namespace velmora::detail
