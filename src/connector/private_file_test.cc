/*
 * Checks the private file functions on real files in a temporary directory, one per test. Plant
 * creates files that WritePrivate would not, such as ones with a wrong mode or size, and Names
 * shows whether a temporary file stayed behind. The later tests interrupt a write through the
 * rename hook, a full disk, a writer stopped at chosen steps and a target that cannot be replaced.
 * After an interrupted write the target must hold either the old content or the new, whole.
 */
#include "connector/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/crash.h"
#include "testing/unix_http.h"

namespace connector {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  void Plant(const std::string& name, const std::string& content, mode_t mode) const {
    std::ofstream(Path(name), std::ios::binary) << content;
    // The umask affects the mode a new file gets, so the exact mode is set afterwards.
    ASSERT_EQ(::chmod(Path(name).c_str(), mode), 0);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  testing_support::TempDir dir_;
};

TEST_F(PrivateFileTest, RoundTrip) {
  ASSERT_FALSE(WritePrivate(Path("f.json"), "{\"a\":1}"));
  auto back = ReadPrivate(Path("f.json"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(::stat(Path("f.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The temporary file must be gone once the write has succeeded.
  EXPECT_EQ(Names(), std::vector<std::string>{"f.json"});
}

TEST_F(PrivateFileTest, MissingFileStaysDistinguishable) {
  auto r = ReadPrivate(Path("none"));
  ASSERT_FALSE(r.ok());
  // Callers can take a missing file as "nothing saved yet", so it must not look like a bad one.
  EXPECT_TRUE(base::IsNotExist(r.error()));
  EXPECT_FALSE(base::Is(r.error(), ErrInvalidPrivateFile));
}

TEST_F(PrivateFileTest, ModeAndSizeRules) {
  Plant("open.json", "{}", 0644);
  EXPECT_TRUE(base::Is(ReadPrivate(Path("open.json")).error(), ErrInvalidPrivateFile));
  ASSERT_EQ(::chmod(Path("open.json").c_str(), 0600), 0);
  EXPECT_TRUE(ReadPrivate(Path("open.json")).ok());

  // The limit is inclusive: 8192 bytes are read whole, 8193 are refused.
  Plant("exact", std::string(kPrivateFileLimit, 'x'), 0600);
  ASSERT_TRUE(ReadPrivate(Path("exact")).ok());
  EXPECT_EQ(ReadPrivate(Path("exact"))->size(), kPrivateFileLimit);
  Plant("over", std::string(kPrivateFileLimit + 1, 'x'), 0600);
  EXPECT_TRUE(base::Is(ReadPrivate(Path("over")).error(), ErrInvalidPrivateFile));
  // The permission bits alone would pass as 0600; the setuid bit makes the mode differ.
  Plant("setuid", "{}", 04600);
  EXPECT_TRUE(base::Is(ReadPrivate(Path("setuid")).error(), ErrInvalidPrivateFile));
}

TEST_F(PrivateFileTest, NonRegularFilesAreRefusedWithoutBlocking) {
  Plant("target", "{}", 0600);
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  EXPECT_TRUE(base::Is(ReadPrivate(Path("link")).error(), ErrInvalidPrivateFile));
  // The directory and the FIFO have mode 0600, so it is their type that gets them refused.
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0600), 0);
  EXPECT_TRUE(base::Is(ReadPrivate(Path("dir")).error(), ErrInvalidPrivateFile));
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(base::Is(ReadPrivate(Path("fifo")).error(), ErrInvalidPrivateFile));
}

TEST_F(PrivateFileTest, UnchangedWriteLeavesTheFileUntouched) {
  ASSERT_FALSE(WritePrivate(Path("f"), "same"));
  struct stat before {};
  ASSERT_EQ(::stat(Path("f").c_str(), &before), 0);
  // Lets the clock move on, so that a second write would leave a different time stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(WritePrivate(Path("f"), "same"));
  struct stat after {};
  ASSERT_EQ(::stat(Path("f").c_str(), &after), 0);
  // A replacement renames a new file into place, which would change the inode number.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  ASSERT_FALSE(WritePrivate(Path("f"), "different"));
  EXPECT_EQ(*ReadPrivate(Path("f")), "different");
}

TEST_F(PrivateFileTest, WriteReplacesANonPrivateFileAndNeverFollowsALink) {
  Plant("f", "old", 0644);
  ASSERT_FALSE(WritePrivate(Path("f"), "new"));
  EXPECT_EQ(*ReadPrivate(Path("f")), "new");

  Plant("elsewhere", "keep", 0600);
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("l").c_str()), 0);
  // A rename acts on the name itself, so the link gives way to a regular file and its target keeps
  // its content.
  ASSERT_FALSE(WritePrivate(Path("l"), "data"));
  EXPECT_EQ(*ReadPrivate(Path("elsewhere")), "keep");  // the link itself was replaced
  EXPECT_EQ(*ReadPrivate(Path("l")), "data");
}

TEST_F(PrivateFileTest, CrashBeforeRenameLeavesTheOldFileIntact) {
  ASSERT_FALSE(WritePrivate(Path("f"), "old"));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit inside the hook ends the child process without destructors or any further step of the
  // write, as a crash would.
  if (pid == 0) {
    (void)detail::WritePrivate(Path("f"), "new", [] { ::_exit(0); });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(*ReadPrivate(Path("f")), "old");
  const auto names = Names();
  // Nothing ran to remove the temporary file, so it remains; '.' sorts before 'f', which puts it
  // first.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind(".private-", 0), 0u);
  EXPECT_EQ(names[1], "f");
}

TEST_F(PrivateFileTest, AFullDiskFailsWithTheSystemsErrorAndKeepsTheOldFile) {
  const std::string mnt = Path("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  const std::string file = mnt + "/settings.json";
  // The unnumbered values count on from 11, giving 12, 13 and 14 as named in the message below.
  enum : int { kOK = 0, kWritten = 11, kOtherError, kOldChanged, kTempLeft };
  const int code = testing_support::OnFullDisk(
      mnt, [&] { return !WritePrivate(file, "old"); },
      [&]() -> int {
        // Uses the full size limit, so that the new content needs far more room than the three
        // bytes of "old".
        const base::Error err = WritePrivate(file, std::string(8192, 'n'));
        if (!err) return kWritten;
        if (base::ErrnoOf(err) != ENOSPC) return kOtherError;
        auto back = ReadPrivate(file);
        if (!back.ok() || *back != "old") return kOldChanged;
        for (const auto& e : fs::directory_iterator(mnt)) {
          if (e.path().filename().string().rfind(".private-", 0) == 0) return kTempLeft;
        }
        return kOK;
      });
  // Without the rights for a private mount the disk cannot be filled, so the test is skipped
  // rather than failed.
  if (code == testing_support::kNoPrivateMount) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(code, kOK) << "76 setup, 11 written on a full disk, 12 not ENOSPC, 13 old file changed, 14 temporary file left";
}

TEST_F(PrivateFileTest, AWriterStoppedAtAnyStepLeavesTheOldOrTheNewFileWhole) {
  for (const base::ReplaceStep step : testing_support::kReplaceSteps) {
    SCOPED_TRACE(static_cast<int>(step));
    ASSERT_FALSE(WritePrivate(Path("f"), "old"));
    ASSERT_EQ(testing_support::StopWriterAt(step, [&] { (void)WritePrivate(Path("f"), "new"); }),
              testing_support::kStoppedAtStep);
    // The rename is the turning point: a writer stopped before it leaves "old", and one stopped at
    // it or later leaves "new".
    EXPECT_EQ(*ReadPrivate(Path("f")), step >= base::ReplaceStep::kRenamed ? "new" : "old");
    // A leftover temporary file is no obstacle to the next write or read.
    ASSERT_FALSE(WritePrivate(Path("f"), "after"));
    EXPECT_EQ(*ReadPrivate(Path("f")), "after");
  }
}

TEST_F(PrivateFileTest, FailedWriteRemovesItsTemporaryFile) {
  ASSERT_EQ(::mkdir(Path("target-is-dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("target-is-dir/x").c_str(), 0700), 0);
  // A file cannot be renamed over a directory, so the write fails and must clean up after itself.
  EXPECT_TRUE(WritePrivate(Path("target-is-dir"), "data"));
  EXPECT_EQ(Names(), std::vector<std::string>{"target-is-dir"});
}

}  // namespace
}  // namespace connector
