/*
 * Drives a Manager against a scripted release source, a fixed clock and a temporary root, and
 * checks what updates, checks and rollbacks leave in the state file, the candidate directories and
 * the program paths handed out. A test points the source at a version and an archive, runs an
 * operation, then reads the outcome back through the manager and straight from the disk. To reach
 * states that a plain run does not leave, some tests rewrite the state file between operations,
 * hold the lock themselves or stop an update midway. The source must be set up before the
 * operation that is to see it.
 */
#include "binaries/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"
#include "binaries/extract.h"
#include "binaries/fakes_test.h"
#include "testing/crash.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace binaries {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

using testing_fakes::FakeSource;
using testing_fakes::FixedClock;
using testing_fakes::Shell;

// Permission bits of the path itself, since lstat does not follow a link. A path that cannot be
// examined gives 0, so the tests read 0 as "does not exist".
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names, not full paths, of the candidate directories under the root. They are sorted because
// directory iteration has no defined order and the callers compare whole lists.
std::vector<std::string> Candidates(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".candidate-", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The fixture keeps the root one level below the temporary directory, so archives and helper files
// made there do not appear among the root's entries.
class ManagerTest : public ::testing::Test {
 protected:
  // The architecture is pinned so that the Tailscale directory names written in the tests match on
  // whatever machine they run.
  ManagerTest() : root_(dir_.path() + "/binaries"), manager_(root_, source_, clock_) { manager_.Arch = "amd64"; }

  // Makes the NetBird archive of `version`, with a program that says so.
  void NetBird(const std::string& version) {
    // Version and archive change together: the program's text carries the version, so reading an
    // installed file tells which release it came from. LICENSE is packed as an entry that the
    // installer has to leave out.
    source_.version = version;
    source_.archive = dir_.path() + "/netbird-" + version + ".tgz";
    Shell(dir_.path(), "mkdir -p nb; printf 'netbird " + version + "' > nb/netbird; echo l > nb/LICENSE\n"
                       "tar -czf '" + source_.archive + "' -C nb LICENSE netbird");
  }

  binaries::Status StatusOf(const std::string& product) {
    base::Result<binaries::Status> status = manager_.Status(product);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. On failure the caller goes on with a blank status.
    EXPECT_TRUE(status.ok()) << status.error().message();
    return status.ok() ? *status : binaries::Status{};
  }

  std::string StatePath(const std::string& product) const { return root_ + "/" + product + ".json"; }

  // Declaration order matters from here on: root_ is built from dir_, and manager_ keeps
  // references to source_ and clock_, so it has to be built after them and destroyed before them.
  base::Context ctx_ = base::Context::Background();
  TempDir dir_;
  std::string root_;
  FixedClock clock_;
  FakeSource source_;
  Manager manager_;
};

TEST_F(ManagerTest, UpdateInstallsIntoAFreshCandidateDirectory) {
  NetBird("1.2.3");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));

  const binaries::Status status = StatusOf("netbird");
  EXPECT_EQ(status.Current, "1.2.3");
  EXPECT_EQ(status.Latest, "1.2.3");
  EXPECT_EQ(status.High, "1.2.3");
  EXPECT_EQ(status.Previous, "");
  EXPECT_EQ(status.Phase, "ready");
  EXPECT_EQ(status.Verification, "sha256");
  // The fixed clock's starting time, 1700000000 in Unix seconds, as RFC 3339 text.
  EXPECT_EQ(status.CheckedAt, "2023-11-14T22:13:20Z");
  EXPECT_FALSE(status.UpdateAvailable);
  // Exactly one candidate remains and it is the one the state names, so the directory that was
  // unpacked into is itself the installed one; nothing is moved elsewhere.
  ASSERT_EQ(Candidates(root_), std::vector<std::string>{status.CurrentDir});
  const std::string dir = root_ + "/" + status.CurrentDir;
  EXPECT_EQ(ModeOf(root_), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/netbird"), 0700u);
  EXPECT_EQ(ModeOf(dir + "/download"), 0u);     // gone
  EXPECT_EQ(ModeOf(dir + "/LICENSE"), 0u);      // never written
  EXPECT_EQ(ModeOf(StatePath("netbird")), 0600u);

  base::Result<ProgramPaths> paths = manager_.Paths("netbird");
  ASSERT_TRUE(paths.ok()) << paths.error().message();
  EXPECT_EQ(*paths, (ProgramPaths{{"netbird", dir + "/netbird"}}));
  // The recorded digest is that of the unpacked program, not of the archive. This is what Paths
  // compares the file with later.
  EXPECT_NE(ReadFile(StatePath("netbird")).find(base::Sha256Hex("netbird 1.2.3")), std::string::npos);

  // The same release again: the check is recorded, nothing is installed.
  clock_.now = base::Time::FromUnix(1700000060);
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  // The fake's counter runs over the whole test, so 1 means that the second Update stopped after
  // the check.
  EXPECT_EQ(source_.downloads, 1);
  const binaries::Status again = StatusOf("netbird");
  // Sixty seconds after the first check, which shows that the state was saved again although the
  // directory stayed the same.
  EXPECT_EQ(again.CheckedAt, "2023-11-14T22:14:20Z");
  EXPECT_EQ(again.CurrentDir, status.CurrentDir);
  EXPECT_EQ(Candidates(root_).size(), 1u);
}

// Pins the stored format. Renaming or reordering a field in record or Status::StoredFields breaks
// this test, and state files already on disk with it.
TEST_F(ManagerTest, StateFileKeysInOrder) {
  NetBird("1.2.3");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  // ordered_json keeps the keys as they stand in the file, where the plain json type would sort
  // them. With exceptions off, bad input gives a discarded value, which the is_object check
  // catches.
  const auto value = nlohmann::ordered_json::parse(ReadFile(StatePath("netbird")), nullptr, false);
  ASSERT_TRUE(value.is_object());
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  // errorCode and retryAt are missing because they are left out when empty, as they are after a
  // successful update. received and expected are not among the stored fields at all.
  EXPECT_EQ(keys, (std::vector<std::string>{"Digests", "PreviousDigests", "runtimeVersion", "busy", "product",
                                            "current", "latest", "previous", "checkedAt", "verification",
                                            "updateAvailable", "phase", "error", "CurrentDir", "PreviousDir",
                                            "High"}));
}

TEST_F(ManagerTest, TailscaleProgramsFromTheirVersionedDirectory) {
  source_.version = "1.80.2";
  source_.archive = dir_.path() + "/ts.tgz";
  // The programs sit in a directory named after version and architecture, here
  // tailscale_1.80.2_amd64, beside a systemd entry that is not a program.
  Shell(dir_.path(), "d=tailscale_1.80.2_amd64; mkdir -p $d/systemd; printf cli > $d/tailscale\n"
                     "printf daemon > $d/tailscaled; echo u > $d/systemd/tailscaled.service; tar -czf ts.tgz $d");
  ASSERT_FALSE(manager_.Update(ctx_, "tailscale"));
  base::Result<ProgramPaths> paths = manager_.Paths("tailscale");
  ASSERT_TRUE(paths.ok()) << paths.error().message();
  EXPECT_EQ(ReadFile(paths->at("tailscale")), "cli");
  EXPECT_EQ(ReadFile(paths->at("tailscaled")), "daemon");

  // The same programs packed for another architecture are not this package's.
  source_.version = "1.82.0";
  // Overwrites the same ts.tgz, so source_.archive still holds. Only the suffix is wrong: the
  // manager looks for tailscale_1.82.0_amd64 and finds tailscale_1.82.0_arm.
  Shell(dir_.path(), "d=tailscale_1.82.0_arm; mkdir -p $d; printf cli > $d/tailscale\n"
                     "printf daemon > $d/tailscaled; tar -czf ts.tgz $d");
  EXPECT_EQ(manager_.Update(ctx_, "tailscale"), ErrMissingBinaries);
  const binaries::Status status = StatusOf("tailscale");
  EXPECT_EQ(status.Phase, "failed");
  EXPECT_EQ(status.Error, "archive missing binaries");
  // A failed install changes phase and error but not the current version, so the programs
  // installed before stay usable.
  EXPECT_EQ(status.Current, "1.80.2");
  EXPECT_EQ(Candidates(root_).size(), 1u);  // the failed candidate is gone
  EXPECT_TRUE(manager_.Paths("tailscale").ok());
}

TEST_F(ManagerTest, RollbackKeepsTheHighestVersion) {
  // Nothing is installed yet, so there is no version to go back to.
  EXPECT_EQ(manager_.Rollback(ctx_, "netbird"), ErrNoPrevious);
  NetBird("1.2.3");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  NetBird("1.3.0");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  // Taken with 1.3.0 current and 1.2.3 previous, to compare the directories after the swap.
  const binaries::Status before = StatusOf("netbird");

  ASSERT_FALSE(manager_.Rollback(ctx_, "netbird"));
  binaries::Status status = StatusOf("netbird");
  EXPECT_EQ(status.Current, "1.2.3");
  EXPECT_EQ(status.Previous, "1.3.0");
  EXPECT_EQ(status.High, "1.3.0");
  // Rollback exchanges the two directory names in the state and unpacks nothing, which also makes
  // 1.3.0 the new previous version.
  EXPECT_EQ(status.CurrentDir, before.PreviousDir);
  EXPECT_EQ(status.PreviousDir, before.CurrentDir);
  // The latest known release is still 1.3.0 while 1.2.3 is current, so the version just left is
  // offered again.
  EXPECT_TRUE(status.UpdateAvailable);
  base::Result<ProgramPaths> paths = manager_.Paths("netbird");
  ASSERT_TRUE(paths.ok()) << paths.error().message();
  EXPECT_EQ(ReadFile(paths->at("netbird")), "netbird 1.2.3");

  NetBird("1.2.9");
  // 1.2.9 is newer than the current 1.2.3 but older than the highest, 1.3.0. The downgrade check
  // therefore goes by High; comparing with Current would let this release in after a rollback.
  EXPECT_EQ(manager_.Update(ctx_, "netbird"), ErrDowngrade);
  EXPECT_EQ(StatusOf("netbird").Current, "1.2.3");

  // The highest version itself may come back, into a new directory.
  NetBird("1.3.0");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  status = StatusOf("netbird");
  EXPECT_EQ(status.Current, "1.3.0");
  EXPECT_EQ(status.Previous, "1.2.3");
  // The old 1.3.0 directory is not taken up again: the release is downloaded and unpacked anew.
  EXPECT_NE(status.CurrentDir, before.CurrentDir);
}

TEST_F(ManagerTest, InstalledProgramsAreVerified) {
  NetBird("1.2.3");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  const std::string program = manager_.Paths("netbird")->at("netbird");

  // Group write permission alone makes the file invalid, although its content still matches the
  // digest.
  ASSERT_EQ(::chmod(program.c_str(), 0720), 0);
  EXPECT_EQ(manager_.Paths("netbird").error(), ErrInvalidBinaryFile);
  // The mode is put back first, so that the next failure can only come from the changed content.
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  std::ofstream(program, std::ios::app) << "more";
  EXPECT_EQ(manager_.Paths("netbird").error(), ErrVerificationFailed);

  bool used = false;
  EXPECT_EQ(manager_.Activate(ctx_, "netbird", [&](const ProgramPaths&) {
    used = true;
    return base::OK();
  }),
            ErrVerificationFailed);
  // Verification comes before the callback, so a changed program is not handed out even once.
  EXPECT_FALSE(used);
  // The program is still altered here, yet the error is about the missing callback: that is tested
  // before the programs are verified.
  EXPECT_EQ(manager_.Activate(ctx_, "netbird", nullptr), ErrActivationUnavailable);
}

TEST_F(ManagerTest, AnotherHolderOfTheLock) {
  // No operation has run yet, so the root has to be made by hand before flock can create the lock
  // file in it.
  ASSERT_FALSE(base::MakePrivateDir(root_));
  const std::string ready = dir_.path() + "/locked";
  // The lock is held by another process. The shell touches the ready file only once flock has the
  // lock, and exec lets sleep inherit the descriptor that holds it.
  testing_support::Program holder(
      "/usr/bin/flock", {"-n", root_ + "/operation.lock", "/bin/sh", "-c", "touch '" + ready + "'; exec sleep 30"},
      {"PATH=/usr/bin:/bin"}, dir_.path());
  // Waits up to 500 times 10 ms, about 5 seconds, for the lock to be taken. Without this, Update
  // could get the lock first.
  for (int i = 0; i < 500 && ::access(ready.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::access(ready.c_str(), F_OK), 0);

  NetBird("1.2.3");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager_.Update(ctx_, "netbird"), ErrOperationBusy);
  // The holder sleeps for 30 seconds, so an Update that waited for the lock would go well past
  // this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // no waiting for the lock
  EXPECT_EQ(source_.downloads, 0);
  // The refused update wrote no state, and Status answers although the lock is still held
  // elsewhere.
  EXPECT_EQ(StatusOf("netbird").Phase, "idle");
}

TEST_F(ManagerTest, StatusDuringAnOperationOfThisProcess) {
  NetBird("1.2.3");
  std::string seen;
  // The hook runs in the middle of Update, while this manager holds the lock. A Status that waited
  // for the lock would hang here, and one that ignored the holder would report an interrupted
  // operation.
  source_.during_download = [&] {
    base::Result<binaries::Status> status = manager_.Status("netbird");
    seen = status.ok() ? status->Phase : status.error().message();
  };
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  EXPECT_EQ(seen, "downloading");
}

TEST_F(ManagerTest, InterruptedOperationsReadAsFailed) {
  NetBird("1.2.3");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  const std::string stored = ReadFile(StatePath("netbird"));
  // These are the phases that an operation passes through. Found in the file with nobody holding
  // the lock, they mean that the operation died.
  for (const char* phase : {"checking", "downloading", "verifying"}) {
    std::string state = stored;
    const std::string ready = "\"phase\":\"ready\"";
    // Each round starts from the stored text and changes only the phase, so the installed version
    // and its digests stay valid.
    state.replace(state.find(ready), ready.size(), std::string("\"phase\":\"") + phase + "\"");
    ASSERT_FALSE(base::ReplaceFile(StatePath("netbird"), state, ".test-"));

    binaries::Status status = StatusOf("netbird");
    EXPECT_EQ(status.Phase, "failed") << phase;
    EXPECT_EQ(status.Error, "binary operation interrupted; retry") << phase;
    // Status works out the failed phase while reading and leaves the file as it was.
    EXPECT_EQ(ReadFile(StatePath("netbird")), state) << phase;  // reported, not saved
    // An interrupted operation does not block use of the installed version.
    base::Result<ProgramPaths> paths = manager_.Paths("netbird");
    ASSERT_TRUE(paths.ok()) << phase;
    EXPECT_EQ(ReadFile(paths->at("netbird")), "netbird 1.2.3");

    // While someone holds the lock the phase is theirs.
    base::Result<base::UniqueFd> lock = base::LockFile(root_ + "/operation.lock");
    ASSERT_TRUE(lock.ok());
    // With the same file but the lock taken, the stored phase is shown unchanged. The lock is
    // released at the end of the round, so the next phase is again read without a holder.
    EXPECT_EQ(StatusOf("netbird").Phase, phase);
  }
}

// An update stopped at any step of any of its first state writes: the state reads whole (the
// update as interrupted, or done), the programs of one version or the other verify, and the
// next update goes through.
class ManagerCrashTest : public ManagerTest, public ::testing::WithParamInterface<base::ReplaceStep> {};

TEST_P(ManagerCrashTest, AnUpdateStoppedAtAnyStepLeavesAWholeStateAndWorkingPrograms) {
  NetBird("1.2.3");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  // The round number picks which state write is hit, and also the release: rounds 1, 2 and 3 offer
  // 1.3.0, 1.4.0 and 1.5.0, so there is something newer to install in each.
  for (int write = 1; write <= 3; ++write) {
    SCOPED_TRACE(write);
    NetBird("1." + std::to_string(2 + write) + ".0");
    // Read before the update is stopped, as one of the two contents allowed afterwards.
    const std::string installed = ReadFile(manager_.Paths("netbird")->at("netbird"));
    // The result must be kStoppedAtStep; any other would mean that the update did not stop at the
    // chosen point and the checks below would prove nothing.
    ASSERT_EQ(testing_support::StopWriterAt(GetParam(), [&] { (void)manager_.Update(ctx_, "netbird"); }, write),
              testing_support::kStoppedAtStep);
    binaries::Status status = StatusOf("netbird");
    // "ready" is allowed because the stop may fall after the new state has taken the place of the
    // old one, or before the first write has replaced it.
    EXPECT_TRUE(status.Phase == "failed" || status.Phase == "ready") << status.Phase;
    base::Result<ProgramPaths> paths = manager_.Paths("netbird");
    ASSERT_TRUE(paths.ok()) << paths.error().message();
    const std::string program = ReadFile(paths->at("netbird"));
    EXPECT_TRUE(program == installed || program == "netbird " + source_.version) << program;

    // Completes the install, and so gives the next round a whole state to start from.
    ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
    EXPECT_EQ(ReadFile(manager_.Paths("netbird")->at("netbird")), "netbird " + source_.version);
  }
}

// One test for each step of an atomic replacement, and within it one round for each of the three
// writes.
INSTANTIATE_TEST_SUITE_P(EveryStep, ManagerCrashTest, ::testing::ValuesIn(testing_support::kReplaceSteps));

TEST_F(ManagerTest, AnUpdateOnAFullDiskFailsAndKeepsTheInstalledVersion) {
  ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
  // One number for each way to fail, counting up from 11 to 16. The first check that fails decides
  // the result, and the message at the end translates it, so the two must change together.
  enum : int { kOK = 0, kUpdated = 11, kStateUnreadable, kVersionChanged, kProgramChanged, kNoUpdateAfter, kNotDiskFull };
  const int code = testing_support::OnFullDisk(
      root_,
      [&] {
        // Installs the version that has to survive. The update under test comes in the next
        // callback.
        NetBird("1.2.3");
        return !manager_.Update(ctx_, "netbird");
      },
      [&]() -> int {
        NetBird("1.3.0");  // the archive is made outside the full file system
        const base::Error err = manager_.Update(ctx_, "netbird");
        if (!err) return kUpdated;
        // Said as a full disk, by code, not as whatever step ran out of room.
        if (base::ErrorCode(err) != "disk_full" || err.message() != "disk full") return kNotDiskFull;
        base::Result<binaries::Status> status = manager_.Status("netbird");
        if (!status.ok()) return kStateUnreadable;
        // Running out of space must leave both the recorded version and, below, the program's
        // content as they were.
        if (status->Current != "1.2.3") return kVersionChanged;
        base::Result<ProgramPaths> paths = manager_.Paths("netbird");
        if (!paths.ok() || ReadFile(paths->at("netbird")) != "netbird 1.2.3") return kProgramChanged;
        // Space again: the next update goes through.
        if (::unlink((root_ + "/filler").c_str()) != 0 || manager_.Update(ctx_, "netbird")) return kNoUpdateAfter;
        return kOK;
      });
  // Without the rights for a private mount the case cannot be set up, so it is skipped and not
  // failed.
  if (code == testing_support::kNoPrivateMount) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(code, kOK) << "76 setup, 11 updated on a full disk, 12 state unreadable, 13 version changed, "
                          "14 program changed, 15 no update once there was space, 16 not said as a full disk";
}

TEST_F(ManagerTest, ReleasesOlderThanSupportedAreNotInstalledNorRolledBackTo) {
  NetBird("0.77.1");  // NetBird's minimum is 0.78.0
  EXPECT_EQ(manager_.Update(ctx_, "netbird"), ErrTooOld);
  binaries::Status status = StatusOf("netbird");
  EXPECT_EQ(status.Current, "");
  // The release is recorded as the latest although it is refused, but it is not offered as an
  // update.
  EXPECT_EQ(status.Latest, "0.77.1");
  EXPECT_EQ(status.Error, "release older than supported");
  EXPECT_FALSE(status.UpdateAvailable);
  // The minimum is compared before anything is fetched.
  EXPECT_EQ(source_.downloads, 0);

  NetBird("1.2.3");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  std::string state = ReadFile(StatePath("netbird"));
  // Replaces the 13 characters of the empty "previous" entry, to stand for a state whose previous
  // version has since dropped below the minimum. An Update cannot produce it, as it refuses such a
  // release.
  state.replace(state.find(R"("previous":"")"), 13, R"("previous":"0.77.1")");
  ASSERT_FALSE(base::ReplaceFile(StatePath("netbird"), state, ".test-"));
  EXPECT_EQ(manager_.Rollback(ctx_, "netbird"), ErrTooOld);
  EXPECT_EQ(StatusOf("netbird").Current, "1.2.3");
}

TEST_F(ManagerTest, CandidatesACrashLeftAreRemovedAtStart) {
  NetBird("1.2.3");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  const std::string current = StatusOf("netbird").CurrentDir;
  // Looks like a download broken off by a crash: a candidate directory with a partial file, named
  // by no state file.
  ASSERT_EQ(::mkdir((root_ + "/.candidate-left01").c_str(), 0700), 0);
  std::ofstream(root_ + "/.candidate-left01/download") << std::string(1000, 'x');
  ASSERT_FALSE(manager_.RemoveUnusedCandidates(ctx_));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/.candidate-left01"));
  // The current directory has the same name prefix and is spared only because the state names it.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/" + current));
  EXPECT_TRUE(manager_.Paths("netbird").ok());
}

TEST_F(ManagerTest, BadStateFilesAreRefusedAndKept) {
  NetBird("1.2.3");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  const std::string good = ReadFile(StatePath("netbird"));
  struct Case {
    const char* name;
    std::string content;
    bool invalid_state;  // ErrInvalidState rather than a decoding error
  } cases[] = {
      {"over the size limit", good.substr(0, good.size() - 1) + ",\"High\":\"" + std::string(16384, '9') + "\"}", true},
      {"unknown key", good.substr(0, good.size() - 1) + ",\"Extra\":1}", false},
      {"not JSON", "{", false},
      {"another product", [&] {
         std::string s = good;
         // The 19 characters are the whole product entry. The record decodes, but it names another
         // product than its file name does.
         s.replace(s.find("\"product\":\"netbird\""), 19, "\"product\":\"tailscale\"");
         return s;
       }(),
       true},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(base::ReplaceFile(StatePath("netbird"), c.content, ".test-"));
    // The calls in the braces run in order, before the first expectation, so all five operations
    // meet the same bad file.
    for (const base::Error& err :
         {manager_.Status("netbird").error(), manager_.Check(ctx_, "netbird"), manager_.Update(ctx_, "netbird"),
          manager_.Rollback(ctx_, "netbird"), manager_.Paths("netbird").error()}) {
      EXPECT_TRUE(err) << c.name;
      if (c.invalid_state) {
        EXPECT_EQ(err, ErrInvalidState) << c.name;
      }
    }
    // Not even the operations that save state have replaced the file; its content stays for
    // someone to look at.
    EXPECT_EQ(ReadFile(StatePath("netbird")), c.content) << c.name;
  }
  ASSERT_EQ(::chmod(StatePath("netbird").c_str(), 0644), 0);
  EXPECT_EQ(manager_.Status("netbird").error(), ErrInvalidState);
}

TEST_F(ManagerTest, FailedChecksAreRecorded) {
  source_.latest_error = MakeSourceError("github_rate_limited", base::Time::FromUnix(1700000900));
  // The two errors differ in their retry time and still match, so callers can test for the code
  // alone.
  EXPECT_TRUE(base::Is(manager_.Check(ctx_, "cloudflared"), MakeSourceError("github_rate_limited", {})));
  binaries::Status status = StatusOf("cloudflared");
  // A failed check is not a failed install: the phase stays idle and the refusal shows in the
  // error fields only.
  EXPECT_EQ(status.Phase, "idle");
  EXPECT_EQ(status.Error, "release feed: github_rate_limited");
  EXPECT_EQ(status.ErrorCode, "github_rate_limited");
  // 1700000900 is 900 seconds after the fixed clock, hence 22:28:20 against 22:13:20.
  EXPECT_EQ(status.RetryAt, "2023-11-14T22:28:20Z");
  EXPECT_EQ(status.CheckedAt, "2023-11-14T22:13:20Z");

  // A later successful check clears the refusal.
  source_.latest_error = base::OK();
  source_.version = "2025.5.0";
  ASSERT_FALSE(manager_.Check(ctx_, "cloudflared"));
  status = StatusOf("cloudflared");
  EXPECT_EQ(status.Error, "");
  EXPECT_EQ(status.ErrorCode, "");
  EXPECT_EQ(status.RetryAt, "");
  EXPECT_EQ(status.Latest, "2025.5.0");
  // With no version installed, a known latest release counts as an available update.
  EXPECT_TRUE(status.UpdateAvailable);
  EXPECT_EQ(manager_.Check(ctx_, "cloudflare"), ErrUnknownBinary);
}

TEST_F(ManagerTest, CloudflaredIsTheDownloadItself) {
  source_.version = "2025.5.0";
  source_.archive = dir_.path() + "/cloudflared";
  // The shell creates the file without an execute bit, so the 0700 expected below is set by the
  // install.
  Shell(dir_.path(), "printf program > cloudflared");
  ASSERT_FALSE(manager_.Update(ctx_, "cloudflared"));
  base::Result<ProgramPaths> paths = manager_.Paths("cloudflared");
  ASSERT_TRUE(paths.ok()) << paths.error().message();
  EXPECT_EQ(ReadFile(paths->at("cloudflared")), "program");
  EXPECT_EQ(ModeOf(paths->at("cloudflared")), 0700u);
}

TEST_F(ManagerTest, OldCandidateDirectoriesAreRemoved) {
  NetBird("1.0.0");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  const std::string first = StatusOf("netbird").CurrentDir;
  NetBird("1.1.0");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  const std::string second = StatusOf("netbird").CurrentDir;

  // The runtime still uses the first version: it stays although no state names it.
  ASSERT_FALSE(base::ReplaceFile(root_ + "/netbird-selected.json",
                                 "{\"version\":\"1.0.0\",\"nested\":{\"dir\":\"" + first + "\"}}", ".test-"));
  // A directory that neither a state nor the selection names, to show that the cleanup after an
  // update does remove something.
  ASSERT_EQ(::mkdir((root_ + "/.candidate-stray").c_str(), 0700), 0);
  NetBird("1.2.0");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  const std::string third = StatusOf("netbird").CurrentDir;
  std::vector<std::string> want{first, second, third};
  std::sort(want.begin(), want.end());
  // The state names the third and second directories, and the selection names the first, found
  // although it is nested inside another object. Only the stray one goes.
  EXPECT_EQ(Candidates(root_), want);

  // An unreadable state of another product: nothing is removed.
  ASSERT_EQ(::unlink((root_ + "/netbird-selected.json").c_str()), 0);
  // With this file unreadable, the manager cannot tell which directories tailscale uses. The first
  // and second are no longer named by anything, yet they must stay.
  ASSERT_FALSE(base::ReplaceFile(root_ + "/tailscale.json", "{", ".test-"));
  NetBird("1.3.0");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  const std::string fourth = StatusOf("netbird").CurrentDir;
  want.push_back(fourth);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Candidates(root_), want);

  // Once every file reads again, only the current and previous directories stay.
  ASSERT_EQ(::unlink((root_ + "/tailscale.json").c_str()), 0);
  NetBird("1.4.0");
  ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  // The fifth version is current and the fourth previous; the first three are removed together,
  // now that all the files can be read.
  want = {fourth, StatusOf("netbird").CurrentDir};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Candidates(root_), want);
}

}  // namespace
}  // namespace binaries
