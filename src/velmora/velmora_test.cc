// velmora-daemon against real processes, run as the unprivileged package account (it refuses
// root), exactly as a package script calls it.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "testing/process.h"
#include "velmora/velmora.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ProgramResult;

constexpr const char* kAccount = "corvane-pkg";

class VelmoraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    passwd* pw = ::getpwnam(kAccount);
    if (pw == nullptr || ::geteuid() != 0) GTEST_SKIP() << "needs root and the account " << kAccount;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    char tmpl[] = "/tmp/corvane-vd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    ::chmod(base_.c_str(), 0755);
    // Everything the account runs must be reachable by it: copies of the programs.
    bin_ = base_ + "/velmora-daemon";
    fs::copy_file(VELMORA_BINARY, bin_);
    pkg_ = base_ + "/pkg";
    var_ = base_ + "/var";
    fs::create_directories(pkg_ + "/daemon/payload");
    fs::create_directories(var_);
    ASSERT_EQ(::chown(var_.c_str(), uid_, gid_), 0);
    Payload("sleeper.sh", "exec sleep 60");
    Config("sleeper.sh");
  }
  void TearDown() override {
    if (base_.empty()) return;
    Run("stop");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void Payload(const std::string& name, const std::string& body) {
    const std::string path = pkg_ + "/daemon/payload/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void Config(const std::string& exec, const std::string& extra = "", int stop = 3, int status = 2,
              const std::string& package = kAccount, const std::string& args = "[]") {
    std::ofstream(pkg_ + "/daemon/config.json")
        << R"({"package":")" << package << R"(","exec":")" << exec << R"(","args":)" << args
        << R"(,"env":{"B":"2","A":"${SYNOPKG_PKGVAR}"},"timeouts":{"start":5,"stop":)" << stop << R"(,"status":)"
        << status << R"(,"uninstall":5})" << extra << "}";
  }
  ProgramResult Run(const std::string& action, bool as_root = false) {
    std::vector<std::string> args = {"--reuid=" + std::string(kAccount), "--regid=" + std::string(kAccount),
                                     "--clear-groups", bin_, action, pkg_, var_};
    if (as_root) return testing_support::RunProgram(bin_, {action, pkg_, var_}, {"PATH=/usr/bin:/bin"}, base_);
    return testing_support::RunProgram("/usr/bin/setpriv", args, {"PATH=/usr/bin:/bin"}, base_, 30s);
  }
  std::string State(const std::string& name) const { return var_ + "/daemon/" + name; }
  record Record() const {
    record r;
    (void)base::json::Decode(testing_support::ReadFile(State("daemon.pid")), r, base::json::Mode::kLenient);
    return r;
  }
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
  EXPECT_FALSE(fs::exists(var_ + "/daemon"));
  EXPECT_EQ(testing_support::RunProgram(bin_, {"status"}, {}, base_).exit_code, 1);  // wrong count: no message
}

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
  EXPECT_NE(r.err.find("unknown key"), std::string::npos) << r.err;
}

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
  ASSERT_EQ(::link(State("daemon.pid").c_str(), (var_ + "/daemon/tmp/second").c_str()), 0);
  EXPECT_EQ(Run("stop").err, "foreign daemon record\n");
  fs::remove(var_ + "/daemon/tmp/second");
  fs::remove(State("daemon.pid"));
  fs::create_symlink("/etc/passwd", State("daemon.pid"));
  EXPECT_EQ(Run("stop").err, "foreign daemon record\n");
  fs::remove(State("daemon.pid"));
}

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
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  struct stat st {};
  ASSERT_EQ(::lstat(State("ctl.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The child's environment: fixed entries, then the configured ones sorted by name.
  std::string env = testing_support::ReadFile("/proc/" + std::to_string(rec.Child) + "/environ");
  std::replace(env.begin(), env.end(), '\0', '\n');
  EXPECT_EQ(env, "PATH=/usr/bin:/bin\nHOME=" + var_ + "\nTMPDIR=" + var_ + "/daemon/tmp\nA=" + var_ + "\nB=2\n");

  r = Run("stop");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(Alive(rec.Child));
  EXPECT_FALSE(fs::exists(State("daemon.pid")));
  EXPECT_FALSE(fs::exists(State("ctl.sock")));
  EXPECT_EQ(Run("status").exit_code, 3);
  EXPECT_EQ(Run("stop").exit_code, 0);  // nothing running
}

TEST_F(VelmoraTest, ACrashedChildIsReportedAndClearedByTheNextStart) {
  Payload("crasher.sh", "sleep 2; exit 3");
  Config("crasher.sh");
  ASSERT_EQ(Run("start").exit_code, 0);
  std::this_thread::sleep_for(2500ms);
  const ProgramResult r = Run("status");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "daemon failed or supervisor unavailable\n");
  Payload("crasher.sh", "exec sleep 60");  // same configuration, a program that now stays
  const ProgramResult again = Run("start");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Run("status").exit_code, 0);
}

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
  testing_support::Program other("/bin/sleep", {"30"}, {}, base_);
  std::this_thread::sleep_for(50ms);
  record planted{999999, other.pid(), "1", ""};
  // The digest must match for the record to be read at all.
  ASSERT_EQ(Run("start").exit_code, 0);
  planted.Digest = Record().Digest;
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
  Payload("stubborn.sh", "trap '' TERM; while :; do sleep 1; done");
  Config("stubborn.sh", "", 2);
  ASSERT_EQ(Run("start").exit_code, 0);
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
  const int held = ::open(State("command.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // another action in progress
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult r = Run("start");
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(held);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "daemon lock busy\n");
  EXPECT_GE(waited, 1900ms);
  EXPECT_FALSE(fs::exists(State("daemon.pid")));
}

TEST_F(VelmoraTest, AChildExitingDuringStartupFailsTheStart) {
  Payload("quick.sh", "exit 0");
  Config("quick.sh");
  const ProgramResult r = Run("start");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "EOF\n");
  EXPECT_NE(testing_support::ReadFile(State("daemon.log")).find("daemon exited during startup"), std::string::npos);
}

TEST_F(VelmoraTest, SupervisesLinkd) {
  // The sample package layout: its configuration, with linkd as the payload.
  fs::copy_file(LINKD_BINARY, pkg_ + "/daemon/payload/linkd");
  fs::copy_file(std::string(CORVANE_SOURCE_DIR) + "/standins/package/daemon/config.json", pkg_ + "/daemon/config.json",
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(Run("start").exit_code, 0);
  EXPECT_EQ(Run("status").exit_code, 0);
  const std::vector<std::string> as_account = {"--reuid=" + std::string(kAccount), "--regid=" + std::string(kAccount),
                                               "--clear-groups", pkg_ + "/daemon/payload/linkd", "status", pkg_, var_};
  EXPECT_EQ(testing_support::RunProgram("/usr/bin/setpriv", as_account, {"PATH=/usr/bin:/bin"}, base_).exit_code, 0);
  EXPECT_EQ(Run("stop").exit_code, 0);
  EXPECT_FALSE(fs::exists(var_ + "/connect/control.sock"));
}

}  // namespace
}  // namespace velmora
