// Runs every embedded bridge image for real: the amd64 ones directly, the arm64, arm (hard-float)
// and armel (soft-float) ones under qemu-user with Debian's cross sysroots; each directly and
// through its system's dynamic loader, as the app runs them on the NAS, with the interpreter named
// in the image moved out of the way. Each run happens in a mount namespace of its own, where
// /usr/lib/libsynosdk.so is the SDK stand-in (standins/synosdk) for the image's architecture and
// the stand-in's answer file, /tmp/corvane-synosdk/answers, is this test's own. The machine's
// /usr/lib is never written: the library comes in as the top layer of a read-only overlay on it
// (or, for qemu, as the sysroot's usr/lib). Needs root; without mount namespaces it skips.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "dsm/bridge_images.h"

namespace dsm {
namespace {

namespace fs = std::filesystem;

// The stand-in reads its answers here (standins/synosdk/synosdk.c).
constexpr const char* kAnswersDir = "/tmp/corvane-synosdk";

// An architecture and how this machine runs its programs.
struct Platform {
  std::string arch;
  std::string qemu;     // empty: run directly
  std::string sysroot;  // qemu's -L: Debian's cross sysroot
  std::string libdl;    // a library of the architecture without the SDK's functions
  std::string loader;   // the system's dynamic loader (in the sysroot for qemu)
};

const std::vector<Platform>& platforms() {
  static const std::vector<Platform> all = {
      {"amd64", "", "", "/usr/lib/x86_64-linux-gnu/libdl.so.2", "/lib64/ld-linux-x86-64.so.2"},
      {"arm64", "/usr/bin/qemu-aarch64", "/usr/aarch64-linux-gnu", "/usr/aarch64-linux-gnu/lib/libdl.so.2",
       "/lib/ld-linux-aarch64.so.1"},
      {"arm", "/usr/bin/qemu-arm", "/usr/arm-linux-gnueabihf", "/usr/arm-linux-gnueabihf/lib/libdl.so.2",
       "/lib/ld-linux-armhf.so.3"},
      {"armel", "/usr/bin/qemu-arm", "/usr/arm-linux-gnueabi", "/usr/arm-linux-gnueabi/lib/libdl.so.2",
       "/lib/ld-linux.so.3"},
  };
  return all;
}

struct Outcome {
  int status = -1;  // the exit status; -1 when killed or not started
  std::string out;
  std::string err;
  std::string failure;  // why the run could not start, with the step
};

// What stands at /usr/lib/libsynosdk.so during a run.
enum class Library { kStandin, kNone, kWithoutFunctions };

// Mounts for one run; every path is prepared before the fork.
struct Mounts {
  std::string answers;      // bound onto kAnswersDir
  std::string layer;        // a directory holding libsynosdk.so, or empty for none
  std::string library_dir;  // where the layer goes: "/usr/lib" or a qemu sysroot's usr/lib
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs `command` (the program's path first) in a new mount namespace set up by `mounts`, with an
// environment of only LANG=C and LC_ALL=C, and collects its output. The child makes only system
// calls between fork and exec; a failing step comes back through a close-on-exec pipe.
Outcome runIsolated(const std::vector<std::string>& command, const Mounts& mounts,
                    const std::string& err_path) {
  Outcome outcome;
  std::vector<char*> argv;
  std::vector<std::string> args = command;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string lang = "LANG=C", lc_all = "LC_ALL=C";
  char* envp[] = {lang.data(), lc_all.data(), nullptr};
  const bool overlay = mounts.library_dir == "/usr/lib";
  const std::string overlay_options = "lowerdir=" + mounts.layer + ":/usr/lib";

  int out[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    outcome.failure = std::string("pipe: ") + std::strerror(errno);
    return outcome;
  }
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto fail = [&](int step) {
      const int failed[2] = {step, errno};
      (void)!::write(report[1], failed, sizeof failed);
      ::_exit(127);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail(0);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(1);
    if (::mount(mounts.answers.c_str(), kAnswersDir, nullptr, MS_BIND, nullptr) != 0) fail(2);
    if (!mounts.layer.empty()) {
      const int mounted =
          overlay ? ::mount("overlay", "/usr/lib", "overlay", MS_RDONLY, overlay_options.c_str())
                  : ::mount(mounts.layer.c_str(), mounts.library_dir.c_str(), nullptr, MS_BIND, nullptr);
      if (mounted != 0) fail(3);
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || err < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0) fail(4);
    ::execve(argv[0], argv.data(), envp);
    fail(5);
  }
  closeFd(out[1]);
  closeFd(report[1]);
  if (err >= 0) ::close(err);
  if (pid < 0) {
    outcome.failure = std::string("fork: ") + std::strerror(errno);
    closeFd(out[0]);
    closeFd(report[0]);
    return outcome;
  }

  int failed[2] = {0, 0};
  const ssize_t reported = ::read(report[0], failed, sizeof failed);
  closeFd(report[0]);
  if (reported == sizeof failed) {
    static const char* const kSteps[] = {"unshare",           "make / private",  "bind the answers",
                                         "mount the library", "redirect output", "exec"};
    outcome.failure = std::string(kSteps[failed[0]]) + ": " + std::strerror(failed[1]);
  } else {
    // Ten seconds is far more than a run takes, even under emulation.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[256];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{out[0], POLLIN, 0};
      const int polled = left.count() <= 0 ? 0 : ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) {
        ::kill(pid, SIGKILL);
        outcome.failure = "still running after 10 s";
        break;
      }
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      outcome.out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  closeFd(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (outcome.failure.empty() && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  std::ifstream in(err_path, std::ios::binary);
  outcome.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return outcome;
}

void writeFile(const fs::path& path, std::string_view bytes, fs::perms mode) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
  }
  fs::permissions(path, mode);
}

const std::string kLongestUser(1024, 'u');
const std::string kLongestApp(128, 'a');
const std::string kLongestAddress(64, 'f');

// Every rule the cases below rely on.
std::string answers() {
  std::string rules =
      "admin alice 1\n"
      "admin bob 0\n"
      "admin seven 7\n"
      "admin minus -1\n"
      "priv alice notes 192.0.2.10 1\n"
      "priv bob notes 192.0.2.10 0\n"
      "priv seven notes 192.0.2.10 7\n"
      "priv minus notes 192.0.2.10 -1\n";
  rules += "admin " + kLongestUser + " 1\n";
  rules += "priv " + kLongestUser + " " + kLongestApp + " " + kLongestAddress + " 1\n";
  return rules;
}

TEST(BridgeImagesTest, EveryArchitectureCarriesProgramsForItsOwnMachine) {
  struct Expected {
    std::string arch;
    unsigned char elf_class;  // 2 for 64-bit, 1 for 32-bit
    unsigned machine;         // e_machine
  };
  const Expected expected[] = {{"amd64", 2, 62}, {"arm64", 2, 183}, {"arm", 1, 40}, {"armel", 1, 40}};
  const std::set<std::string> arches = {"amd64", "arm64", "arm", "armel"};
  for (const BridgeImages* images : {&adminBridgeImages(), &privilegeBridgeImages()}) {
    std::set<std::string> keys;
    for (const auto& [arch, bytes] : *images) keys.insert(arch);
    EXPECT_EQ(keys, arches);
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.arch);
      const std::string_view bytes = images->at(e.arch);
      ASSERT_GT(bytes.size(), 64u);
      EXPECT_EQ(bytes.substr(0, 4), "\177ELF");
      EXPECT_EQ(static_cast<unsigned char>(bytes[4]), e.elf_class);
      const unsigned machine =
          static_cast<unsigned char>(bytes[18]) + 256u * static_cast<unsigned char>(bytes[19]);
      EXPECT_EQ(machine, e.machine);
      EXPECT_LT(bytes.size(), 16u * 1024u) << "the bridges are meant to stay tiny";
      if (e.elf_class == 1) {
        // The float ABI in the ARM ELF flags: hard (0x400) for "arm", soft (0x200) for "armel".
        uint32_t flags = 0;
        for (size_t i = 4; i-- > 0;) flags = (flags << 8) | static_cast<unsigned char>(bytes[36 + i]);
        EXPECT_EQ(flags & 0xff000000u, 0x05000000u) << "EABI version 5";
        EXPECT_EQ(flags & 0x600u, e.arch == "arm" ? 0x400u : 0x200u) << std::hex << flags;
      }
    }
  }
  EXPECT_NE(adminBridgeImages().at("arm"), privilegeBridgeImages().at("arm"));
  EXPECT_NE(adminBridgeImages().at("arm"), adminBridgeImages().at("armel"));
  EXPECT_TRUE(arches.contains(std::string(ownArchitecture())));
}

class BridgeRunTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    for (const Platform& p : platforms()) {
      if (p.arch == GetParam()) platform_ = p;
    }
    ASSERT_FALSE(platform_.arch.empty());
    if (!platform_.qemu.empty()) {
      ASSERT_TRUE(fs::exists(platform_.qemu))
          << platform_.qemu << " is missing: scripts/bootstrap installs qemu-user";
    }
    const char* standins = std::getenv("SYNOSDK_STANDIN_DIR");
    ASSERT_NE(standins, nullptr) << "SYNOSDK_STANDIN_DIR is not set";

    std::string dir = (fs::temp_directory_path() / "bridge-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr) << std::strerror(errno);
    dir_ = dir;
    ASSERT_NO_FATAL_FAILURE(
        writeFile(dir_ / "admin", adminBridgeImages().at(platform_.arch), fs::perms(0500)));
    ASSERT_NO_FATAL_FAILURE(
        writeFile(dir_ / "privilege", privilegeBridgeImages().at(platform_.arch), fs::perms(0500)));
    fs::create_directories(dir_ / "standin");
    fs::copy_file(fs::path(standins) / platform_.arch / "libsynosdk.so", dir_ / "standin" / "libsynosdk.so");
    fs::create_directories(dir_ / "without-functions");
    fs::copy_file(platform_.libdl, dir_ / "without-functions" / "libsynosdk.so");
    fs::create_directories(dir_ / "answers");
    ASSERT_NO_FATAL_FAILURE(writeFile(dir_ / "answers" / "answers", answers(), fs::perms(0644)));
    if (!platform_.qemu.empty()) {
      fs::create_directories(dir_ / "root" / "usr" / "lib");
      fs::create_directory_symlink(fs::path(platform_.sysroot) / "lib", dir_ / "root" / "lib");
    }
    // The mount point of the answer directory; it stays empty outside the runs' namespaces.
    ::mkdir(kAnswersDir, 0755);

    const Outcome probe =
        runIsolated({"/bin/true"}, Mounts{(dir_ / "answers").string(), "", ""}, (dir_ / "stderr").string());
    if (probe.failure.rfind("unshare", 0) == 0 || probe.failure.rfind("make / private", 0) == 0) {
      GTEST_SKIP() << "mount namespaces are refused here (" << probe.failure
                   << "), so the bridges cannot find the SDK stand-in at /usr/lib/libsynosdk.so";
    }
    ASSERT_EQ(probe.failure, "");
    ASSERT_EQ(probe.status, 0);
    // Programs of another processor than this build's, run directly, start only where the machine
    // is of theirs (an ARM build under an emulator on an x86-64 machine runs the amd64 ones).
    if (platform_.qemu.empty() && ownArchitecture() != platform_.arch) {
      const Outcome started = run("admin", {"alice"});
      if (started.failure == std::string("exec: ") + std::strerror(ENOEXEC)) {
        GTEST_SKIP() << platform_.arch << " programs do not start on this machine (" << started.failure << ")";
      }
    }
  }

  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  Outcome run(const std::string& bridge, const std::vector<std::string>& args,
              Library library = Library::kStandin, bool through_loader = false) {
    Mounts mounts{(dir_ / "answers").string(), "", "/usr/lib"};
    if (library == Library::kStandin) mounts.layer = (dir_ / "standin").string();
    if (library == Library::kWithoutFunctions) mounts.layer = (dir_ / "without-functions").string();
    std::vector<std::string> command;
    if (!platform_.qemu.empty()) {
      command = {platform_.qemu, "-L", (dir_ / "root").string()};
      mounts.library_dir = (dir_ / "root" / "usr" / "lib").string();
    }
    if (through_loader) {
      command.push_back(platform_.qemu.empty() ? platform_.loader : platform_.sysroot + platform_.loader);
    }
    command.push_back((dir_ / bridge).string());
    command.insert(command.end(), args.begin(), args.end());
    return runIsolated(command, mounts, (dir_ / "stderr").string());
  }

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;  // expected on standard output; empty: refused with status 2
  };

  void expectCases(const std::string& bridge, const std::vector<Case>& cases,
                   Library library = Library::kStandin) {
    for (const Case& c : cases) {
      SCOPED_TRACE(bridge + ": " + c.name);
      const Outcome outcome = run(bridge, c.args, library);
      EXPECT_EQ(outcome.failure, "");
      EXPECT_EQ(outcome.status, c.out.empty() ? 2 : 0);
      EXPECT_EQ(outcome.out, c.out);
      EXPECT_EQ(outcome.err, "") << "the bridges never write to standard error";
    }
  }

  Platform platform_;
  fs::path dir_;
};

TEST_P(BridgeRunTest, AdminPrintsTheLibrarysAnswer) {
  expectCases("admin", {
                           {"a member", {"alice"}, "1\n"},
                           {"not a member", {"bob"}, "0\n"},
                           {"unknown to the library", {"carol"}, "0\n"},
                           {"the longest user", {kLongestUser}, "1\n"},
                       });
}

TEST_P(BridgeRunTest, AdminRefusesOtherArguments) {
  expectCases("admin", {
                           {"no argument", {}, ""},
                           {"two arguments", {"alice", "alice"}, ""},
                           {"an empty user", {""}, ""},
                           {"a user of 1,025 bytes", {kLongestUser + "u"}, ""},
                       });
}

TEST_P(BridgeRunTest, PrivilegePrintsTheLibrarysAnswer) {
  expectCases("privilege", {
                               {"allowed", {"alice", "notes", "192.0.2.10"}, "1\n"},
                               {"denied", {"bob", "notes", "192.0.2.10"}, "0\n"},
                               {"another app", {"alice", "mail", "192.0.2.10"}, "0\n"},
                               {"another address", {"alice", "notes", "192.0.2.11"}, "0\n"},
                               {"the longest texts", {kLongestUser, kLongestApp, kLongestAddress}, "1\n"},
                           });
}

TEST_P(BridgeRunTest, PrivilegeRefusesOtherArguments) {
  const std::string user = "alice", app = "notes", address = "192.0.2.10";
  expectCases("privilege", {
                               {"no argument", {}, ""},
                               {"one argument", {user}, ""},
                               {"two arguments", {user, app}, ""},
                               {"four arguments", {user, app, address, address}, ""},
                               {"an empty user", {"", app, address}, ""},
                               {"an empty app", {user, "", address}, ""},
                               {"an empty address", {user, app, ""}, ""},
                               {"a user of 1,025 bytes", {kLongestUser + "u", app, address}, ""},
                               {"an app of 129 bytes", {user, kLongestApp + "a", address}, ""},
                               {"an address of 65 bytes", {user, app, kLongestAddress + "f"}, ""},
                           });
}

TEST_P(BridgeRunTest, AnswersOtherThanZeroOrOneAreRefused) {
  expectCases("admin", {{"7", {"seven"}, ""}, {"-1", {"minus"}, ""}});
  expectCases("privilege",
              {{"7", {"seven", "notes", "192.0.2.10"}, ""}, {"-1", {"minus", "notes", "192.0.2.10"}, ""}});
}

TEST_P(BridgeRunTest, RefusesWithoutTheSdkFunctions) {
  for (const Library library : {Library::kNone, Library::kWithoutFunctions}) {
    SCOPED_TRACE(library == Library::kNone ? "no /usr/lib/libsynosdk.so" : "a library without the functions");
    expectCases("admin", {{"a member", {"alice"}, ""}}, library);
    expectCases("privilege", {{"allowed", {"alice", "notes", "192.0.2.10"}, ""}}, library);
  }
}

// As on the NAS: the system's loader runs the image, whose own interpreter path is never looked
// at (here it names nothing that exists, so that the image cannot start by itself).
TEST_P(BridgeRunTest, RunsThroughTheSystemsLoaderWhateverInterpreterItNames) {
  for (const std::string bridge : {"admin", "privilege"}) {
    const BridgeImages& images = bridge == "admin" ? adminBridgeImages() : privilegeBridgeImages();
    const std::string image(images.at(platform_.arch));
    const size_t at = image.find(platform_.loader + std::string(1, '\0'));
    ASSERT_NE(at, std::string::npos) << bridge << " names " << platform_.loader;
    std::string moved = image;
    moved.replace(at, 4, "/no/");
    ASSERT_NO_FATAL_FAILURE(writeFile(dir_ / ("moved-" + bridge), moved, fs::perms(0500)));
  }
  const Outcome direct = run("moved-admin", {"alice"});
  EXPECT_NE(direct.status, 0) << "an image whose interpreter is missing does not start by itself";
  EXPECT_EQ(direct.out, "");
  const auto through = [this](const std::string& bridge, const std::vector<std::string>& args) {
    return run(bridge, args, Library::kStandin, true);
  };
  const struct {
    std::string bridge;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"moved-admin", {"alice"}, "1\n"},
      {"moved-admin", {"bob"}, "0\n"},
      {"moved-admin", {"alice", "alice"}, ""},
      {"moved-privilege", {"alice", "notes", "192.0.2.10"}, "1\n"},
      {"moved-privilege", {"alice", "mail", "192.0.2.10"}, "0\n"},
      {"moved-privilege", {"seven", "notes", "192.0.2.10"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bridge + " " + c.args.front());
    const Outcome outcome = through(c.bridge, c.args);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.status, c.out.empty() ? 2 : 0) << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
  }
}

INSTANTIATE_TEST_SUITE_P(Architectures, BridgeRunTest, ::testing::Values("amd64", "arm64", "arm", "armel"),
                         [](const ::testing::TestParamInfo<std::string>& arch) { return arch.param; });

}  // namespace
}  // namespace dsm
