// The programs as DSM 7's oldest kernels run them: under the old_kernel filter, which answers
// ENOSYS to every system call Linux 3.2 or 3.10 lacks (getrandom among them), through the real
// programs: linkd alone, linkd updating a client program from the feed stand-in (which runs
// unfiltered, as the release servers do), and the whole package installed, started and
// uninstalled by the DSM installer stand-in with every package script under the filter.
// Skipped where that filter cannot be set (another processor, no seccomp), and the package without
// root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "cmd/linkd/feed_daemon_test.h"
#include "cmd/linkd/revoke.h"
#include "connector/client.h"
#include "ports/store.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace linkd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::Program;
using testing_support::ProgramResult;

constexpr int kSkipped = 77;
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

class OldKernelTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    harness_ = std::getenv("OLD_KERNEL");
    linkd_ = std::getenv("LINKD_BINARY");
    editor_ = std::getenv("PORTS_EDITOR");
    var_ = dir_.path() + "/var";
    paths_ = Paths::From(dir_.path() + "/target", var_);
    ASSERT_FALSE(base::MakePrivateDir(var_));
    const ProgramResult probe = Run({testing_support::TrueProgram()});
    if (probe.exit_code == kSkipped) GTEST_SKIP() << probe.err;
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
  }
  std::vector<std::string> Under(std::vector<std::string> command) const {
    command.insert(command.begin(), GetParam());
    return command;
  }
  ProgramResult Run(const std::vector<std::string>& command) const {
    return testing_support::RunProgram(harness_, Under(command), kEnv, dir_.path());
  }

  testing_support::TempDir dir_;
  std::string harness_, linkd_, editor_, var_;
  Paths paths_;
};

TEST_P(OldKernelTest, RevokeOnAFreshDataDirectory) {
  const ProgramResult r = Run({linkd_, "revoke", paths_.target, var_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testing_support::ReadFile(paths_.data + "/provider.json"),
            R"({"provider":"cloudflare","enabled":false,"portBindings":null})");
}

TEST_P(OldKernelTest, ThePortStoreSavesNewServices) {
  const ProgramResult r = Run({editor_, "write", var_, "3", "a"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const base::Result<ports::Settings> saved = ports::Store(var_, ports::Running).load();
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  ASSERT_TRUE(saved->Custom.has_value());
  ASSERT_EQ(saved->Custom->size(), 3u);
  EXPECT_NE((*saved->Custom)[0].ID, (*saved->Custom)[1].ID) << "each service gets its own random id";
  for (const auto& e : fs::directory_iterator(var_)) {
    EXPECT_NE(e.path().filename().string().rfind(".ports-", 0), 0u) << "left behind: " << e.path();
  }
}

TEST_P(OldKernelTest, TheDaemonServesAndEndsCleanly) {
  Program serve(harness_, Under({linkd_, "serve", paths_.target, var_}), kEnv, dir_.path());
  const connector::Client client(paths_.socket);
  bool up = false;
  for (int i = 0; i < 500 && !(up = !client.Call(base::Context::Background(), "ping").error); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up) << "the daemon answers";
  const connector::StatusResult disconnected = client.Call(base::Context::Background(), "disconnect");
  EXPECT_FALSE(disconnected.error) << disconnected.error.message();
  const connector::StatusResult ended = client.Call(base::Context::Background(), "shutdown");
  EXPECT_FALSE(ended.error) << ended.error.message();
  const ProgramResult end = serve.Wait(10s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

// The package as DSM installs it on such a kernel: installed, started (velmora-daemon runs
// linkd), running, and uninstalled (linkd revokes) without a trace.
TEST_P(OldKernelTest, ThePackageInstallsRunsAndUninstalls) {
  const std::string programs = dir_.path() + "/programs", out = dir_.path() + "/out", root = dir_.path() + "/dsm";
  fs::create_directories(programs);
  for (const auto& [name, env] : {std::pair<std::string, const char*>{"linkd", "LINKD_BINARY"},
                                  {"app", "APP_BINARY"}, {"velmora-daemon", "VELMORA_BINARY"}}) {
    ASSERT_NE(std::getenv(env), nullptr) << env;
    fs::copy_file(std::getenv(env), programs + "/" + name);
  }
  const ProgramResult made = testing_support::RunProgram(
      "/usr/bin/python3", {std::getenv("MAKE_SPK"), "x86_64", "0.1.0-0001", programs, out},
      {"PATH=/usr/bin:/bin", "SPK_XZ_PRESET=0"}, dir_.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                        "SYNOPKG_STANDIN_UNDER=" + harness_ + " " + GetParam()};
  const auto pkg = [&](const std::string& op, const std::string& arg) {
    return testing_support::RunProgram(std::getenv("SYNOPKG"), {"--root", root, op, arg}, env, dir_.path());
  };
  const std::string package = root + "/packages/Corvane";
  ProgramResult r = pkg("install", out + "/Corvane-x86_64-0.1.0-0001.spk");
  if (r.exit_code == kSkipped) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The first start would test the network on the internet's hosts: this machine asks none of them.
  EXPECT_TRUE(fs::remove(package + "/var/network-test-pending")) << "postinst asks for the first network test";
  r = pkg("start", "Corvane");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = pkg("status", "Corvane");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_socket(package + "/var/connect/control.sock")) << "linkd serves";
  // The supervisor that DSM's start left running is under the filter (seccomp mode 2).
  const std::string pids = testing_support::ReadFile(package + "/var/daemon/daemon.pid");
  const size_t key = pids.find("\"supervisor\":");
  ASSERT_NE(key, std::string::npos) << pids;
  const long supervisor = std::strtol(pids.c_str() + pids.find_first_of("0123456789", key), nullptr, 10);
  const std::string status = testing_support::ReadFile("/proc/" + std::to_string(supervisor) + "/status");
  EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << "the package runs under the filter";
  r = pkg("uninstall", "Corvane");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(package)) << "nothing of the package is left";
}

// A client program's update through linkd from the feed stand-in, to "ready": the download,
// its verification, the unpacking and the atomic switch, all on the old kernel's system calls.
class OldKernelFeedTest : public FeedDaemonTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    FeedDaemonTest::SetUp();
    const std::string harness = std::getenv("OLD_KERNEL");
    const ProgramResult probe =
        testing_support::RunProgram(harness, {GetParam(), testing_support::TrueProgram()}, kEnv, dir_.path());
    if (probe.exit_code == kSkipped) GTEST_SKIP() << probe.err;
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    under_ = {harness, GetParam()};
  }
};

TEST_P(OldKernelFeedTest, ABinaryUpdateReachesReady) {
  ASSERT_NO_FATAL_FAILURE(Feed({"--netbird", "0.78.1"}));
  ASSERT_NO_FATAL_FAILURE(Serve());
  const Answer queued = Curl("binaries/update", R"({"product":"netbird"})");
  EXPECT_EQ(queued.body["status"]["phase"], "queued") << queued.body.dump();
  Until("netbird", "ready");
  const json st = Status("netbird");
  EXPECT_EQ(st["current"], "0.78.1") << st.dump();
  EXPECT_EQ(st["runtimeVersion"], "0.78.1");
  EXPECT_TRUE(!st.contains("error") || st["error"] == "") << "no error shown: " << st.dump();
}

// The network test's probes (UDP questions, NAT-PMP through libnatpmp, HTTPS through libcurl)
// on the old kernel's system calls, against the nettest stand-in on loopback.
TEST_P(OldKernelFeedTest, TheNetworkTestRunsToItsEnd) {
  ASSERT_NE(std::getenv("NETTEST_STANDIN"), nullptr);
  ASSERT_NO_FATAL_FAILURE(Feed({}));
  Program standin(std::getenv("NETTEST_STANDIN"),
                  {"--stun", "127.0.0.1:20878", "--quic", "127.0.0.1:20879", "--natpmp", "127.0.0.1", "--external",
                   "127.0.0.1"},
                  {}, dir_.path());
  ASSERT_TRUE(WaitFor([&] { return testing_support::ReadFile(standin.out_path()) == "ready\n"; }, 10s));
  ASSERT_NO_FATAL_FAILURE(Serve());
  EXPECT_EQ(Curl("network", R"({"refresh":true})").body["network"]["state"], "running");
  json last;
  ASSERT_TRUE(WaitFor([&] {
    last = Curl("network", R"({"refresh":false})").body["network"];
    return last["state"] == "done";
  }, 10s)) << last.dump();
  EXPECT_EQ(last["codes"], json({"no_ipv6_route"})) << last.dump();
  // The feed's hosts send no Date header: the clock stays untold.
  for (const json& check : last["checks"]) {
    if (check["name"] != "ipv6" && check["name"] != "clock") {
      EXPECT_EQ(check["state"], "ok") << last.dump();
    }
  }
}

// The filter itself, so that the tests above cannot pass through a filter that refuses nothing:
// a system call number answers ENOSYS exactly where the kernel named lacks it. Python's ctypes
// makes the raw calls, with arguments each call refuses harmlessly where it exists.
TEST(OldKernelFilter, RefusesExactlyWhatTheKernelLacks) {
  const std::string python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "no " << python;
  const std::string harness = std::getenv("OLD_KERNEL");
  const testing_support::TempDir dir;
  const std::string call =
      "import ctypes, sys\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "r = libc.syscall(ctypes.c_long(int(sys.argv[1])), 0, 0, 0, 0, 0)\n"
      "print('ENOSYS' if r == -1 and ctypes.get_errno() == 38 else 'there')\n";
  struct Case {
    const char* kernel;
    long nr;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"3.2", 311, "there"},        // process_vm_writev, Linux 3.2's last
           {"3.2", 312, "ENOSYS"},       // kcmp, 3.5
           {"3.10", 312, "there"},       // kcmp
           {"3.10", 314, "ENOSYS"},      // sched_setattr, 3.14
           {"3.10", 318, "ENOSYS"},      // getrandom, 3.17
           {"3.10", 319, "ENOSYS"},      // memfd_create, 3.17
           {"400", 318, "ENOSYS"},       // refused by name whatever the limit
           {"400", 0x40000027, "ENOSYS"},  // getpid of the x32 convention
           {"400", 39, "there"},         // getpid
       }) {
    const ProgramResult r = testing_support::RunProgram(harness, {c.kernel, python, "-c", call, std::to_string(c.nr)},
                                                        kEnv, dir.path());
    if (r.exit_code == kSkipped) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.out, std::string(c.want) + "\n") << c.kernel << " call " << c.nr << ": " << r.err;
  }
}

std::string kernelName(const ::testing::TestParamInfo<const char*>& kernel) {
  std::string name = std::string("Linux") + kernel.param;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// Libraries that judge the kernel by its release (OpenSSL seeds from /dev/urandom without
// getrandom only on kernels older than 4.8) see an old one.
TEST(OldKernelFilter, ReportsAnOldRelease) {
  const testing_support::TempDir dir;
  const ProgramResult r = testing_support::RunProgram(std::getenv("OLD_KERNEL"), {"3.2", "/bin/uname", "-r"}, kEnv,
                                                      dir.path());
  if (r.exit_code == kSkipped) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("2.6.", 0), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Kernels, OldKernelTest, ::testing::Values("3.2", "3.10"), kernelName);
INSTANTIATE_TEST_SUITE_P(Kernels, OldKernelFeedTest, ::testing::Values("3.2", "3.10"), kernelName);

}  // namespace
}  // namespace linkd
