/*
 * Runs the adapter against a working manager and files in a temporary directory; the download
 * source and the clock are fakes. Manager and adapter share just the root directory: the manager
 * installs versions there, and the adapter adopts one into its selection file and hands out
 * verified paths. Each test program's text names its version, so its content tells which version
 * was resolved. A second adapter on the same root shows what the file says without the first one's
 * cache. The order of installing, resolving and preparing matters, because the first resolve fixes
 * the selection.
 */
#include "binaries/adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/notification.h"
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

// Uses lstat, so a link counts as existing even when its target does not. Any failure of lstat
// reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class AdapterTest : public ::testing::Test {
 protected:
  // The initialisers build on each other: root_ needs dir_, and the manager needs root_, source_
  // and clock_. Members are initialised in the order of their declaration, so the declarations
  // below must keep that order.
  AdapterTest() : root_(dir_.path() + "/binaries"), manager_(root_, source_, clock_), adapter_(root_) {
    manager_.Arch = "amd64";
  }

  // Installs NetBird `version` through the manager; its program says which version it is.
  void InstallNetBird(const std::string& version) {
    source_.version = version;
    source_.archive = dir_.path() + "/netbird-" + version + ".tgz";
    Shell(dir_.path(), "rm -rf nb; mkdir nb; printf 'netbird " + version + "' > nb/netbird\n"
                       "tar -czf '" + source_.archive + "' -C nb netbird");
    // A failed ASSERT in a helper ends only the helper; the calling test goes on with the failure
    // recorded.
    ASSERT_FALSE(manager_.Update(ctx_, "netbird"));
  }

  // Both programs come from one archive, under a directory such as tailscale_1.80.2_amd64, with
  // the architecture set in the constructor. Their texts differ ("cli", "daemon"), so a mix-up of
  // the two shows as well as a wrong version.
  void InstallTailscale(const std::string& version) {
    source_.version = version;
    source_.archive = dir_.path() + "/ts-" + version + ".tgz";
    Shell(dir_.path(), "d=tailscale_" + version + "_amd64; rm -rf $d; mkdir $d\n"
                       "printf 'cli " + version + "' > $d/tailscale; printf 'daemon " + version + "' > $d/tailscaled\n"
                       "tar -czf '" + source_.archive + "' $d");
    ASSERT_FALSE(manager_.Update(ctx_, "tailscale"));
  }

  // The directory of the manager's current version, which may differ from the one the adapter has
  // selected. It moves with each install, so a test that needs the old directory must ask before
  // installing the next version.
  std::string CurrentDir(const std::string& product) {
    base::Result<binaries::Status> status = manager_.Status(product);
    EXPECT_TRUE(status.ok());
    return status.ok() ? root_ + "/" + status->CurrentDir : "";
  }

  // The resolved program's content, or the error's text.
  std::string Run(const std::string& name) {
    base::Result<ResolvedProgram> program = adapter_.Resolve(ctx_, name);
    if (!program.ok()) return program.error().message();
    return ReadFile(program->Path);
  }

  std::string SelectionPath(const std::string& product) const { return root_ + "/" + product + "-selected.json"; }

  base::Context ctx_ = base::Context::Background();
  TempDir dir_;
  std::string root_;
  FixedClock clock_;
  FakeSource source_;
  Manager manager_;
  RuntimeAdapter adapter_;
};

TEST_F(AdapterTest, FirstResolveAdoptsTheInstalledVersion) {
  InstallTailscale("1.80.2");
  const std::string dir = CurrentDir("tailscale");
  EXPECT_EQ(adapter_.SelectedVersion("tailscaled"), "");  // the manager's state is not a selection
  EXPECT_FALSE(Exists(SelectionPath("tailscale")));

  base::Result<ResolvedProgram> daemon = adapter_.Resolve(ctx_, "tailscaled");
  ASSERT_TRUE(daemon.ok()) << daemon.error().message();
  EXPECT_EQ(daemon->Path, dir + "/tailscaled");
  EXPECT_EQ(daemon->Version, "1.80.2");

  struct stat st {};
  ASSERT_EQ(::lstat(SelectionPath("tailscale").c_str(), &st), 0);
  // The mask covers the set-id and sticky bits too, so the mode must be exactly 0600.
  // BadSelectionFiles shows that a selection with mode 0644 is refused.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  base::Result<selection> stored = adapter_.readSelection("tailscale");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->Current.State.Current, "1.80.2");
  // The selection stores the directory relative to the root; the substr drops the root and the
  // slash after it.
  EXPECT_EQ(stored->Current.CurrentDir, dir.substr(root_.size() + 1));
  EXPECT_EQ(stored->Previous.State.Current, "");
  EXPECT_EQ(stored->Previous.CurrentDir, "");

  EXPECT_EQ(Run("tailscale"), "cli 1.80.2");
  EXPECT_EQ(adapter_.SelectedVersion("tailscale"), "1.80.2");
  EXPECT_EQ(*adapter_.Version(ctx_, "tailscaled"), "1.80.2");

  // Another adapter (the daemon after a restart) reads the same selection.
  RuntimeAdapter restarted(root_);
  // This adapter starts with an empty cache, so the version can come only from the file.
  EXPECT_EQ(restarted.SelectedVersion("tailscaled"), "1.80.2");
}

TEST_F(AdapterTest, NothingInstalled) {
  EXPECT_EQ(adapter_.Resolve(ctx_, "netbird").error(), ErrVerifiedUnavailable);
  EXPECT_EQ(adapter_.PrepareRefresh(ctx_, "netbird").error(), ErrVerifiedUnavailable);
  // A failed first use must not leave a selection file behind, or a later install would no longer
  // be adopted as a first use.
  EXPECT_FALSE(Exists(SelectionPath("netbird")));
  EXPECT_EQ(adapter_.SelectedVersion("netbird"), "");
}

// A program installed before this package required a newer one (its state file says so) is not
// handed to a runtime: it says client_unsupported, matched by code.
TEST_F(AdapterTest, AProgramOlderThanSupportedIsNotHandedOut) {
  InstallNetBird("1.2.3");
  const std::string path = dir_.path() + "/binaries/netbird.json";
  std::string state = testing_support::ReadFile(path);
  // 17 is the length of the text being replaced: 9 for "current" with its quotes, 1 for the colon
  // and 7 for "1.2.3" with its quotes. Only the state changes; the program's bytes stay as
  // installed.
  state.replace(state.find(R"("current":"1.2.3")"), 17, R"("current":"0.77.1")");
  ASSERT_FALSE(base::ReplaceFile(path, state, ".test-"));
  const base::Error err = adapter_.Resolve(ctx_, "netbird").error();
  EXPECT_EQ(base::ErrorCode(err), "client_unsupported") << err.message();
  EXPECT_TRUE(base::Is(err, ErrClientUnsupported));
}

TEST_F(AdapterTest, UnknownNames) {
  // Near misses show that a name must match whole and in the same case: "cloudflare" lacks one
  // letter, "Netbird" differs in one capital. The last one would lead out of the root if it were
  // used as part of a path.
  for (const char* name : {"", "tailscale-cli", "Netbird", "cloudflare", "../netbird"}) {
    EXPECT_EQ(adapter_.Resolve(ctx_, name).error(), ErrUnknownBinary) << name;
    EXPECT_EQ(adapter_.Version(ctx_, name).error(), ErrUnknownBinary) << name;
    EXPECT_EQ(adapter_.SelectedVersion(name), "") << name;
    EXPECT_EQ(adapter_.PrepareRefresh(ctx_, name).error(), ErrUnknownBinary) << name;
  }
  // Programs are not products.
  EXPECT_EQ(adapter_.PrepareRefresh(ctx_, "tailscaled").error(), ErrUnknownBinary);
}

TEST_F(AdapterTest, NewVersionIsUsedOnlyAfterCommit) {
  InstallNetBird("1.2.3");
  ASSERT_EQ(Run("netbird"), "netbird 1.2.3");
  // Taken before the next install, after which the manager names the directory of 1.3.0.
  const std::string old_dir = CurrentDir("netbird");

  InstallNetBird("1.3.0");
  EXPECT_EQ(Run("netbird"), "netbird 1.2.3");
  EXPECT_EQ(adapter_.SelectedVersion("netbird"), "1.2.3");

  base::Result<Refresh> refresh = adapter_.PrepareRefresh(ctx_, "netbird");
  ASSERT_TRUE(refresh.ok()) << refresh.error().message();
  EXPECT_EQ(Run("netbird"), "netbird 1.2.3");  // prepared is not switched
  ASSERT_FALSE(refresh->commit());
  EXPECT_EQ(Run("netbird"), "netbird 1.3.0");
  EXPECT_EQ(adapter_.SelectedVersion("netbird"), "1.3.0");
  EXPECT_EQ(*adapter_.Version(ctx_, "netbird"), "1.3.0");
  base::Result<selection> stored = adapter_.readSelection("netbird");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Current.State.Current, "1.3.0");
  EXPECT_EQ(stored->Previous.State.Current, "1.2.3");
  EXPECT_EQ(root_ + "/" + stored->Previous.CurrentDir, old_dir);

  // The selection and the manager now agree on 1.3.0, so there is nothing left to switch.
  EXPECT_EQ(adapter_.PrepareRefresh(ctx_, "netbird").error(), ErrSelectionCurrent);

  // Undoing the switch brings the old version back, file and all.
  const std::string before = ReadFile(SelectionPath("netbird"));
  ASSERT_FALSE(refresh->rollback());
  EXPECT_EQ(Run("netbird"), "netbird 1.2.3");
  // A new adapter reads the file, which shows that the rollback restored the file and not just the
  // cached record.
  EXPECT_EQ(RuntimeAdapter(root_).SelectedVersion("netbird"), "1.2.3");
  EXPECT_NE(ReadFile(SelectionPath("netbird")), before);
}

// A switch of the selection stopped at any step: a restarted daemon finds the old or the new
// selection, whole, and can switch again.
class AdapterCrashTest : public AdapterTest, public ::testing::WithParamInterface<base::ReplaceStep> {};

TEST_P(AdapterCrashTest, ASwitchStoppedAtAnyStepLeavesTheOldOrTheNewSelection) {
  InstallNetBird("1.2.3");
  ASSERT_EQ(Run("netbird"), "netbird 1.2.3");
  InstallNetBird("1.3.0");
  ASSERT_EQ(testing_support::StopWriterAt(GetParam(),
                                          [&] {
                                            base::Result<Refresh> refresh = adapter_.PrepareRefresh(ctx_, "netbird");
                                            // The commit's result is dropped because the writer is
                                            // meant to stop inside it; the value compared with
                                            // kStoppedAtStep tells whether it did.
                                            if (refresh.ok()) (void)refresh->commit();
                                          }),
            testing_support::kStoppedAtStep);
  // The new selection counts from the moment the finished file is renamed into place. The
  // comparison relies on the steps being declared in the order they happen.
  const bool switched = GetParam() >= base::ReplaceStep::kRenamed;
  RuntimeAdapter restarted(root_);
  EXPECT_EQ(restarted.SelectedVersion("netbird"), switched ? "1.3.0" : "1.2.3");
  base::Result<ResolvedProgram> program = restarted.Resolve(ctx_, "netbird");
  ASSERT_TRUE(program.ok()) << program.error().message();
  EXPECT_EQ(ReadFile(program->Path), switched ? "netbird 1.3.0" : "netbird 1.2.3");
  // After a completed switch a further refresh would only report ErrSelectionCurrent, so trying
  // again makes sense just for the old selection.
  if (!switched) {
    base::Result<Refresh> refresh = restarted.PrepareRefresh(ctx_, "netbird");
    ASSERT_TRUE(refresh.ok()) << refresh.error().message();
    ASSERT_FALSE(refresh->commit());
    EXPECT_EQ(restarted.SelectedVersion("netbird"), "1.3.0");
  }
}

// Runs the test once for each listed step, so a step added to that list is covered without a
// change here.
INSTANTIATE_TEST_SUITE_P(EveryStep, AdapterCrashTest, ::testing::ValuesIn(testing_support::kReplaceSteps));

TEST_F(AdapterTest, TheManagerRollingBackDoesNotSwitchTheRuntimes) {
  InstallNetBird("1.2.3");
  InstallNetBird("1.3.0");
  // The first resolve comes after both installs, so it adopts 1.3.0 directly.
  ASSERT_EQ(Run("netbird"), "netbird 1.3.0");
  ASSERT_FALSE(manager_.Rollback(ctx_, "netbird"));
  EXPECT_EQ(Run("netbird"), "netbird 1.3.0");

  // A refresh follows the manager's current version whether it is newer or older: here it moves
  // the runtimes down from 1.3.0 to 1.2.3.
  base::Result<Refresh> refresh = adapter_.PrepareRefresh(ctx_, "netbird");
  ASSERT_TRUE(refresh.ok()) << refresh.error().message();
  ASSERT_FALSE(refresh->commit());
  EXPECT_EQ(Run("netbird"), "netbird 1.2.3");
}

TEST_F(AdapterTest, SelectedDirectoriesOutliveLaterInstalls) {
  InstallNetBird("1.0.0");
  ASSERT_EQ(Run("netbird"), "netbird 1.0.0");
  // After these installs 1.0.0 is neither the newest version nor the one before it, which is
  // 1.2.0. The runtimes still need its directory, because the selection names it.
  for (const char* version : {"1.1.0", "1.2.0", "1.3.0"}) InstallNetBird(version);
  EXPECT_EQ(Run("netbird"), "netbird 1.0.0");
  EXPECT_EQ(RuntimeAdapter(root_).Resolve(ctx_, "netbird")->Version, "1.0.0");
}

TEST_F(AdapterTest, RollbackWithoutAnEarlierSelectionRemovesIt) {
  InstallNetBird("1.2.3");
  // No program was resolved before this, so there is no selection yet. A Run here would adopt
  // 1.2.3, and the preparation would then fail with ErrSelectionCurrent.
  base::Result<Refresh> refresh = adapter_.PrepareRefresh(ctx_, "netbird");
  ASSERT_TRUE(refresh.ok()) << refresh.error().message();
  ASSERT_FALSE(refresh->commit());
  EXPECT_EQ(Run("netbird"), "netbird 1.2.3");

  ASSERT_FALSE(refresh->rollback());
  EXPECT_FALSE(Exists(SelectionPath("netbird")));
  EXPECT_EQ(adapter_.SelectedVersion("netbird"), "");
  ASSERT_FALSE(refresh->rollback());  // already gone: still fine

  InstallNetBird("1.3.0");
  // With the file gone this is a first use again: it adopts the manager's current 1.3.0, and
  // Previous stays empty rather than naming 1.2.3.
  EXPECT_EQ(Run("netbird"), "netbird 1.3.0");
  EXPECT_EQ(adapter_.readSelection("netbird")->Previous.State.Current, "");
}

TEST_F(AdapterTest, ChangedProgramsAreRefusedEveryTime) {
  InstallTailscale("1.80.2");
  ASSERT_EQ(Run("tailscaled"), "daemon 1.80.2");  // cached from here on
  const std::string program = CurrentDir("tailscale") + "/tailscaled";
  const std::string selection_before = ReadFile(SelectionPath("tailscale"));

  // Wrong bytes in an otherwise proper file give ErrVerificationFailed. A file of the wrong kind,
  // mode or size zero gives ErrInvalidBinaryFile, even where its bytes are right, as in the
  // group-writable and link cases.
  struct Case {
    const char* name;
    std::function<void()> change;
    base::Error want;
  } cases[] = {
      {"rewritten, same size", [&] { std::ofstream(program, std::ios::trunc) << "daemon 1.80.3"; },
       ErrVerificationFailed},
      {"appended to", [&] { std::ofstream(program, std::ios::app) << "!"; }, ErrVerificationFailed},
      {"group-writable", [&] { ASSERT_EQ(::chmod(program.c_str(), 0720), 0); }, ErrInvalidBinaryFile},
      {"empty", [&] { std::ofstream(program, std::ios::trunc).flush(); }, ErrInvalidBinaryFile},
      {"a link to the right bytes",
       [&] {
         // The copy has the right bytes and the right mode, so the link itself is the only reason
         // left to refuse it.
         const std::string copy = dir_.path() + "/daemon-copy";
         std::ofstream(copy) << "daemon 1.80.2";
         ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
         ASSERT_EQ(::unlink(program.c_str()), 0);
         ASSERT_EQ(::symlink(copy.c_str(), program.c_str()), 0);
       },
       ErrInvalidBinaryFile},
      {"a directory",
       [&] {
         ASSERT_EQ(::unlink(program.c_str()), 0);
         ASSERT_EQ(::mkdir(program.c_str(), 0700), 0);
       },
       ErrInvalidBinaryFile},
  };
  for (const Case& c : cases) {
    // The program as installed, before each change.
    ASSERT_TRUE(::unlink(program.c_str()) == 0 || ::rmdir(program.c_str()) == 0) << c.name;
    // The old entry was removed first, so this creates a new file instead of writing through a
    // link left by a case.
    std::ofstream(program) << "daemon 1.80.2";
    // A stream creates files without execute permission and subject to the umask, so the installed
    // mode is set by hand.
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    // Passing here after the previous case was refused also shows that a refusal is not
    // remembered: the program is hashed afresh and accepted once it is whole.
    ASSERT_EQ(Run("tailscaled"), "daemon 1.80.2") << c.name;

    c.change();
    EXPECT_EQ(adapter_.Resolve(ctx_, "tailscaled").error(), c.want) << c.name;
    EXPECT_EQ(adapter_.Version(ctx_, "tailscaled").error(), c.want) << c.name;
    EXPECT_EQ(RuntimeAdapter(root_).Resolve(ctx_, "tailscaled").error(), c.want) << c.name;  // uncached too
    // The two programs are one version: neither is handed out while the other is wrong.
    EXPECT_EQ(adapter_.Resolve(ctx_, "tailscale").error(), c.want) << c.name;
    // The selected version is reported without hashing, so a damaged program does not change it.
    EXPECT_EQ(adapter_.SelectedVersion("tailscaled"), "1.80.2") << c.name;
    EXPECT_EQ(ReadFile(SelectionPath("tailscale")), selection_before) << c.name;
  }
}

TEST_F(AdapterTest, BadSelectionFiles) {
  InstallNetBird("1.2.3");
  // Writes the selection file and also fills adapter_'s cache, which the last check in the loop
  // relies on.
  ASSERT_EQ(Run("netbird"), "netbird 1.2.3");
  const std::string path = SelectionPath("netbird");
  const std::string good = ReadFile(path);
  // Changes the first match in a copy of the text. A pattern that is not found fails the test;
  // otherwise the case would quietly run with the unchanged good file.
  auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Pads the good file with blanks to `size` bytes.
  auto padded = [&](size_t size) { return good + std::string(size - good.size(), ' '); };

  struct Case {
    const char* name;
    std::function<void()> make;
    base::Error want;  // success: the file is valid
  } cases[] = {
      {"exactly the size limit", [&] { ASSERT_FALSE(base::ReplaceFile(path, padded(32768), ".t-")); }, base::OK()},
      {"one byte over", [&] { ASSERT_FALSE(base::ReplaceFile(path, padded(32769), ".t-")); }, ErrInvalidSelection},
      {"a link to a good file",
       [&] {
         ASSERT_FALSE(base::ReplaceFile(dir_.path() + "/elsewhere.json", good, ".t-"));
         ASSERT_EQ(::symlink((dir_.path() + "/elsewhere.json").c_str(), path.c_str()), 0);
       },
       ErrInvalidSelection},
      {"a FIFO",
       [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       ErrInvalidSelection},
      {"readable by others",
       [&] {
         ASSERT_FALSE(base::ReplaceFile(path, good, ".t-"));
         ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
       },
       ErrInvalidSelection},
      {"another product",
       [&] {
         ASSERT_FALSE(base::ReplaceFile(path, replace(good, "\"product\":\"netbird\"", "\"product\":\"cloudflared\""),
                                        ".t-"));
       },
       ErrInvalidSelection},
      {"no version",
       [&] { ASSERT_FALSE(base::ReplaceFile(path, replace(good, "\"current\":\"1.2.3\"", "\"current\":\"\""), ".t-")); },
       ErrInvalidSelection},
      {"no previous", [&] { ASSERT_FALSE(base::ReplaceFile(path, replace(good, ",\"Previous\":", ",\"Other\":"), ".t-")); },
       ErrInvalidSelection},
      {"unknown key",
       [&] { ASSERT_FALSE(base::ReplaceFile(path, replace(good, "{\"Current\":", "{\"Extra\":1,\"Current\":"), ".t-")); },
       ErrInvalidSelection},
      {"two values", [&] { ASSERT_FALSE(base::ReplaceFile(path, good + good, ".t-")); }, ErrInvalidSelection},
      {"a directory outside the root",
       [&] {
         // Still well-formed as a selection, so its version can be reported, but resolving refuses
         // a directory that leads out of the root.
         ASSERT_FALSE(base::ReplaceFile(path, replace(good, "\"CurrentDir\":\".candidate-", "\"CurrentDir\":\"../.candidate-"),
                                        ".t-"));
       },
       ErrInvalidCandidate},
      {"no verification word",
       [&] {
         ASSERT_FALSE(base::ReplaceFile(path, replace(good, "\"verification\":\"sha256\"", "\"verification\":\"\""), ".t-"));
       },
       ErrVerifiedUnavailable},
      {"another digest",
       [&] {
         // 64 characters keep the length of a SHA-256 in hex, so the stored digest is wrong
         // without being misshapen.
         const std::string digest = *fileDigest(ctx_, CurrentDir("netbird") + "/netbird");
         ASSERT_FALSE(base::ReplaceFile(path, replace(good, digest, std::string(64, '0')), ".t-"));
       },
       ErrVerificationFailed},
  };
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    c.make();
    // A replacement by rename puts a new inode at the path, so comparing inode numbers reveals a
    // rewrite even with equal content.
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0) << c.name;
    // A new adapter for each case has nothing cached and must read the file just made.
    RuntimeAdapter fresh(root_);
    base::Result<ResolvedProgram> program = fresh.Resolve(ctx_, "netbird");
    base::Result<Refresh> refresh = fresh.PrepareRefresh(ctx_, "netbird");
    if (!c.want) {
      EXPECT_TRUE(program.ok()) << c.name;
      EXPECT_EQ(refresh.error(), ErrSelectionCurrent) << c.name;
      continue;
    }
    EXPECT_EQ(program.error(), c.want) << c.name;
    // The cases split in two. A file that does not read yields no version at all; one that reads
    // but fails verification still reports 1.2.3, because SelectedVersion does not check the
    // program.
    const bool unreadable = c.want == ErrInvalidSelection;
    EXPECT_EQ(fresh.SelectedVersion("netbird"), unreadable ? "" : "1.2.3") << c.name;
    // A selection that does not read blocks a switch too.
    if (unreadable) {
      EXPECT_EQ(refresh.error(), ErrInvalidSelection) << c.name;
    }
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;  // left where it was
    // An adapter that cached the selection before keeps using it.
    EXPECT_EQ(Run("netbird"), "netbird 1.2.3") << c.name;
  }
}

TEST_F(AdapterTest, FailedCommitKeepsTheOldSelection) {
  InstallNetBird("1.2.3");
  ASSERT_EQ(Run("netbird"), "netbird 1.2.3");
  const std::string selected = ReadFile(SelectionPath("netbird"));
  InstallNetBird("1.3.0");
  const std::string fresh = CurrentDir("netbird") + "/netbird";

  // The new program changes between the preparation and the commit.
  base::Result<Refresh> refresh = adapter_.PrepareRefresh(ctx_, "netbird");
  ASSERT_TRUE(refresh.ok()) << refresh.error().message();
  std::ofstream(fresh, std::ios::app) << "!";
  // The preparation had verified the program, yet the commit hashes it again, so a change between
  // the two is caught before the selection file is touched.
  EXPECT_EQ(refresh->commit(), ErrVerificationFailed);
  EXPECT_EQ(Run("netbird"), "netbird 1.2.3");
  EXPECT_EQ(ReadFile(SelectionPath("netbird")), selected);
  EXPECT_EQ(RuntimeAdapter(root_).SelectedVersion("netbird"), "1.2.3");

  // The preparation's context ended.
  auto [cancel_ctx, cancel] = base::WithCancel(ctx_);
  refresh = adapter_.PrepareRefresh(cancel_ctx, "netbird");
  EXPECT_EQ(refresh.error(), ErrVerificationFailed);  // still changed
  // Cuts off the added "!" by going back to the 13 bytes of "netbird 1.3.0", which makes the
  // digest match again.
  ASSERT_EQ(::truncate(fresh.c_str(), static_cast<off_t>(std::string("netbird 1.3.0").size())), 0);
  refresh = adapter_.PrepareRefresh(cancel_ctx, "netbird");
  ASSERT_TRUE(refresh.ok()) << refresh.error().message();
  cancel.Cancel();
  // The program verifies again by now, so the ended context is the only cause of this failure.
  EXPECT_EQ(refresh->commit(), base::ErrCanceled);
  EXPECT_EQ(Run("netbird"), "netbird 1.2.3");
  EXPECT_EQ(ReadFile(SelectionPath("netbird")), selected);
}

TEST_F(AdapterTest, FailedRollbackKeepsTheNewSelection) {
  InstallNetBird("1.2.3");
  ASSERT_EQ(Run("netbird"), "netbird 1.2.3");
  const std::string old_program = CurrentDir("netbird") + "/netbird";
  InstallNetBird("1.3.0");
  base::Result<Refresh> refresh = adapter_.PrepareRefresh(ctx_, "netbird");
  ASSERT_TRUE(refresh.ok()) << refresh.error().message();
  ASSERT_FALSE(refresh->commit());
  const std::string switched = ReadFile(SelectionPath("netbird"));

  // Same length as the original text, so only the digest can tell the change. The rollback must
  // prove the old program before it switches back to it.
  std::ofstream(old_program, std::ios::trunc) << "netbird 1.2.4";
  EXPECT_EQ(refresh->rollback(), ErrVerificationFailed);
  EXPECT_EQ(Run("netbird"), "netbird 1.3.0");
  EXPECT_EQ(ReadFile(SelectionPath("netbird")), switched);

  // Once the old program is whole again the rollback goes through.
  std::ofstream(old_program, std::ios::trunc) << "netbird 1.2.3";
  // The same Refresh is used again: a failed rollback does not use it up.
  ASSERT_FALSE(refresh->rollback());
  EXPECT_EQ(Run("netbird"), "netbird 1.2.3");
}

TEST_F(AdapterTest, SelectedVersionDoesNotWaitForAHash) {
  InstallNetBird("1.2.3");
  ASSERT_EQ(Run("netbird"), "netbird 1.2.3");

  base::Notification hashing;
  base::Notification release;
  // Holds the hash open until `release` is notified, so Resolve stays busy in the meantime. The
  // 10-second limit keeps a failing test from hanging.
  adapter_.Hash = [&](const base::Context& ctx, const std::string& path) {
    hashing.Notify();
    release.WaitFor(std::chrono::seconds(10));
    return fileDigest(ctx, path);
  };
  // Declared after the notifications, so it is destroyed before them. A future from std::async
  // waits for its thread on destruction, so the hook cannot outlive what it captured, even when an
  // ASSERT leaves the test early.
  std::future<base::Result<ResolvedProgram>> resolving =
      std::async(std::launch::async, [&] { return adapter_.Resolve(ctx_, "netbird"); });
  ASSERT_TRUE(hashing.WaitFor(std::chrono::seconds(10)));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(adapter_.SelectedVersion("netbird"), "1.2.3");
  EXPECT_EQ(adapter_.SelectedVersion("tailscale"), "");
  // A read that waited for the hash would take about the hook's 10 seconds, well over the 5
  // allowed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(release.HasBeenNotified());
  release.Notify();
  ASSERT_EQ(resolving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(resolving.get().ok());
}

}  // namespace
}  // namespace binaries
