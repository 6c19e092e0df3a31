/*
 * Runs extract against real archives that shell scripts build with tar and gzip in temporary
 * directories. Most tests are tables: RunCases gives each Case a fresh directory, Shell runs its
 * script to make a.tgz, Unpack opens that file and calls extract, and the returned error is
 * compared with the one the case wants. ReleaseLayouts also looks at the files written, their
 * contents and their mode.
 */
#include "binaries/extract.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/file.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace binaries {
namespace {

using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TempDir;

// 65,536 bytes: small enough that a 70,000-byte file, two files of 40,000, or 100,000 bytes after
// the tar end go over it, while the small programs and 1,000 trailing bytes stay below.
constexpr int64_t kSmallLimit = 64 * 1024;

// Runs `script` with /bin/sh in `dir`, where it makes "a.tgz" with GNU tar.
void Shell(const std::string& dir, const std::string& script) {
  // With -e the script stops at its first failing command, so a broken tar call cannot be hidden
  // by a later command that succeeds. The directory is put in single quotes and so must not
  // contain one.
  testing_support::ProgramResult r =
      RunProgram("/bin/sh", {"-ec", "cd '" + dir + "'\n" + script}, {"PATH=/usr/bin:/bin"}, dir);
  // ASSERT needs a void function and leaves only Shell, not the test that called it. After a
  // failed script the caller goes on, so later failures in the same test may just follow from this
  // one.
  ASSERT_EQ(r.exit_code, 0) << script << "\n" << r.err;
}

// A failed open comes back as an error just like one from extract. The descriptor belongs to this
// function and is closed when it returns.
base::Error Unpack(const std::string& archive, const std::string& out, int64_t limit,
                   const std::vector<std::string>& wanted, const std::string& required_dir = "") {
  base::Result<base::UniqueFd> fd = base::Open(archive, O_RDONLY);
  if (!fd.ok()) return fd.error();
  return extract(fd->Get(), out, limit, wanted, required_dir);
}

// gtest builds a new fixture for each test, so no two tests share dir_. Sources and the archive go
// in In() and results in Out(), so a file found in Out() was written by extract and not by the
// script.
class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(In().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Out().c_str(), 0700), 0);
  }
  std::string In() const { return dir_.path() + "/in"; }
  std::string Out() const { return dir_.path() + "/out"; }
  std::string Archive() const { return In() + "/a.tgz"; }

  TempDir dir_;
};

TEST_F(Extract, ReleaseLayouts) {
  // NetBird: the program at the archive root beside its licence and read-me.
  Shell(In(), "printf 'netbird program' > netbird; echo licence > LICENSE; echo hi > README.md\n"
              "tar -czf a.tgz LICENSE README.md netbird");
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that unpacking succeeded.
  ASSERT_FALSE(Unpack(Archive(), Out(), kExpansionLimit, {"netbird"}));
  EXPECT_EQ(ReadFile(Out() + "/netbird"), "netbird program");
  struct stat st {};
  ASSERT_EQ(::stat((Out() + "/netbird").c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700. The
  // shell's redirection made the source file without execute bits, so this mode cannot have come
  // from the archive.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(::access((Out() + "/LICENSE").c_str(), F_OK), 0);

  // Tailscale: both programs in the versioned directory, beside the systemd files.
  TempDir other;
  Shell(other.path(), "mkdir -p tailscale_1.80.2_arm/systemd out\n"
                      "printf cli > tailscale_1.80.2_arm/tailscale; printf daemon > tailscale_1.80.2_arm/tailscaled\n"
                      "echo unit > tailscale_1.80.2_arm/systemd/tailscaled.service\n"
                      "echo defaults > tailscale_1.80.2_arm/systemd/tailscaled.defaults\n"
                      "tar -czf a.tgz tailscale_1.80.2_arm");
  // The empty list stands for both Tailscale programs. The systemd files lie below the same
  // directory, but their last elements are longer names and match neither program.
  ASSERT_FALSE(Unpack(other.path() + "/a.tgz", other.path() + "/out", kExpansionLimit, {}, "tailscale_1.80.2_arm"));
  EXPECT_EQ(ReadFile(other.path() + "/out/tailscale"), "cli");
  EXPECT_EQ(ReadFile(other.path() + "/out/tailscaled"), "daemon");
}

// One row of a table. `want` is the error that extract must return; base::OK() asks for success.
struct Case {
  const char* name;
  const char* script;  // makes a.tgz in the current directory
  base::Error want;
};

void RunCases(const std::vector<Case>& cases, const std::vector<std::string>& wanted,
              const std::string& required_dir = "", int64_t limit = kSmallLimit) {
  for (const Case& c : cases) {
    // A new directory for each case, because extract creates its output files new and a program
    // left by an earlier case would get in the way.
    TempDir dir;
    Shell(dir.path(), std::string("mkdir out\n") + c.script);
    base::Error err = Unpack(dir.path() + "/a.tgz", dir.path() + "/out", limit, wanted, required_dir);
    // EXPECT and not ASSERT, so one failing case does not keep the rest of the table from running;
    // the case name in the message tells which one it was.
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << err.message();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    }
  }
}

// The scripts have to keep tar from tidying the names: -P keeps a leading "/" or "../" that GNU
// tar would strip, --no-unquote leaves the backslash alone, and --transform makes the doubled
// slash. The backslash case holds a good netbird too, so one bad name refuses the whole archive.
// The last case shows that a program counts below any directory when no required_dir is given.
TEST_F(Extract, EntryNames) {
  RunCases(
      {
          {"parent segment", "mkdir in; echo x > netbird; cd in; tar -czPf ../a.tgz ../netbird", ErrUnsafePath},
          {"absolute", "echo x > netbird; tar -czPf a.tgz \"$PWD/netbird\"", ErrUnsafePath},
          {"dot segment", "mkdir src; echo x > src/netbird; tar -czf a.tgz -C src .", ErrUnsafePath},
          {"dot segment, no directory entry", "mkdir src; echo x > src/netbird; tar -czf a.tgz -C src ./netbird",
           ErrUnsafePath},
          {"backslash", "echo x > netbird; echo y > 'a\\b'; tar -czf a.tgz --no-unquote netbird 'a\\b'", ErrUnsafePath},
          {"doubled slash", "mkdir d; echo x > d/netbird; tar -czPf a.tgz --transform 's,^d/,d//,' d/netbird",
           ErrUnsafePath},
          {"below an ordinary directory", "mkdir -p netbird-0.36.0/bin; echo x > netbird-0.36.0/bin/netbird\n"
                                          "tar -czf a.tgz netbird-0.36.0",
           base::OK()},
      },
      {"netbird"});
}

// Most cases put a good netbird beside the link or fifo, so the entry is refused even though
// nobody asked for it. tar stores the second name of a file as a hard link, and the flags=h
// transform rewrites that link's target to lead out of the tree. A link that stays inside the tree
// is refused as well.
TEST_F(Extract, LinksAndSpecialFiles) {
  RunCases(
      {
          {"symbolic link out of the tree", "echo x > netbird; ln -s ../../etc/passwd link; tar -czf a.tgz netbird link",
           ErrSpecialEntry},
          {"symbolic link named like the program", "echo x > real; ln -s real netbird; tar -czf a.tgz real netbird",
           ErrSpecialEntry},
          {"hard link out of the tree",
           "echo x > netbird; echo y > t; ln t other\n"
           "tar -czPf a.tgz --transform 'flags=h;s,^t$,../../t,' netbird t other",
           ErrSpecialEntry},
          {"hard link inside the tree", "echo x > netbird; ln netbird copy; tar -czf a.tgz netbird copy", ErrSpecialEntry},
          {"fifo", "echo x > netbird; mkfifo pipe; tar -czf a.tgz netbird pipe", ErrSpecialEntry},
      },
      {"netbird"});
}

// The entry count includes directories: 1 + 63 + 1 = 65 passes and 1 + 64 + 1 = 66 fails. Sizes
// add up over all files, wanted or not: 40,000 + 40,000 + 2 bytes exceed 65,536 though each file
// fits. Gzip members written one after another decompress as one stream, so the second member
// counts as data after the tar end.
TEST_F(Extract, Limits) {
  RunCases(
      {
          // A directory entry, 63 files and the program: 65 entries.
          {"65 entries", "mkdir d; for i in $(seq 63); do : > d/$i; done; echo x > netbird; tar -czf a.tgz d netbird",
           base::OK()},
          {"66 entries", "mkdir d; for i in $(seq 64); do : > d/$i; done; echo x > netbird; tar -czf a.tgz d netbird",
           ErrTooManyEntries},
          {"file over the expansion limit", "echo x > netbird; head -c 70000 /dev/zero > big; tar -czf a.tgz netbird big",
           ErrExpandedTooLarge},
          {"files together over the limit",
           "echo x > netbird; head -c 40000 /dev/zero > a; cp a b; tar -czf a.tgz netbird a b", ErrExpandedTooLarge},
          // GNU tar pads its last record (10,240 bytes) with zeros; that is not garbage.
          {"record padding only", "echo x > netbird; tar -cf a.tar netbird; gzip -c a.tar > a.tgz", base::OK()},
          {"some garbage after the tar end",
           "echo x > netbird; tar -cf a.tar netbird; head -c 1000 /dev/urandom >> a.tar; gzip -c a.tar > a.tgz",
           base::OK()},
          {"garbage after the tar end beyond the limit",
           "echo x > netbird; tar -cf a.tar netbird; head -c 100000 /dev/urandom >> a.tar; gzip -c a.tar > a.tgz",
           ErrTrailingTooLarge},
          {"garbage in a second gzip member beyond the limit",
           "echo x > netbird; tar -czf a.tgz netbird; head -c 100000 /dev/urandom | gzip -c >> a.tgz",
           ErrTrailingTooLarge},
      },
      {"netbird"});
}

TEST_F(Extract, BrokenStreams) {
  // The limit is 1 MiB here, so the 200,000-byte program is not refused for its size before the
  // damage is met. Random data hardly compresses, so 50,000 bytes end well inside the stream. A
  // gzip trailer is 8 bytes; losing 4 leaves the tar data whole, so that case passes only if the
  // stream is read to its very end.
  RunCases(
      {
          {"gzip stream cut short",
           "head -c 200000 /dev/urandom > netbird; tar -czf full.tgz netbird; head -c 50000 full.tgz > a.tgz",
           ErrInvalidArchive},
          {"gzip trailer cut off",
           "echo x > netbird; tar -czf full.tgz netbird; head -c $(($(stat -c %s full.tgz) - 4)) full.tgz > a.tgz",
           ErrInvalidArchive},
          {"not compressed", "echo x > netbird; tar -cf a.tgz netbird", ErrInvalidArchive},
          {"empty file", ": > a.tgz", ErrInvalidArchive},
          {"gzip of something else", "head -c 3000 /dev/urandom | gzip -c > a.tgz", ErrInvalidArchive},
      },
      {"netbird"}, "", 1 << 20);
}

// With no required_dir the last element decides, so a/netbird and b/netbird are the same program
// twice. An empty program gives the same error as a duplicate. Names must match in full, so
// netbirdd is no match, and a directory called netbird does not count as the program.
TEST_F(Extract, Programs) {
  RunCases(
      {
          {"in two directories", "mkdir a b; echo x > a/netbird; echo y > b/netbird; tar -czf a.tgz a b",
           ErrDuplicateBinary},
          {"twice under one name", "echo x > a; echo y > b; tar -czf a.tgz --transform 's,^[ab]$,netbird,' a b",
           ErrDuplicateBinary},
          {"empty", ": > netbird; tar -czf a.tgz netbird", ErrDuplicateBinary},
          {"absent", "echo x > netbirdd; tar -czf a.tgz netbirdd", ErrMissingBinaries},
          {"a directory of the name only", "mkdir netbird; tar -czf a.tgz netbird", ErrMissingBinaries},
      },
      {"netbird"});
}

// A program in the wrong place is skipped and not refused, so these archives fail as missing
// binaries. The whole entry name is compared: the right directory one level down does not count,
// and one program in place does not make up for the other.
TEST_F(Extract, TailscaleProgramsOnlyInTheirVersionedDirectory) {
  RunCases(
      {
          {"in place", "mkdir d; echo x > d/tailscale; echo y > d/tailscaled\n"
                       "tar -czf a.tgz --transform 's,^d,tailscale_1.2.3_amd64,' d",
           base::OK()},
          {"at the root", "echo x > tailscale; echo y > tailscaled; tar -czf a.tgz tailscale tailscaled",
           ErrMissingBinaries},
          {"another version", "mkdir tailscale_1.2.4_amd64; echo x > tailscale_1.2.4_amd64/tailscale\n"
                              "echo y > tailscale_1.2.4_amd64/tailscaled; tar -czf a.tgz tailscale_1.2.4_amd64",
           ErrMissingBinaries},
          {"another architecture", "mkdir tailscale_1.2.3_arm; echo x > tailscale_1.2.3_arm/tailscale\n"
                                   "echo y > tailscale_1.2.3_arm/tailscaled; tar -czf a.tgz tailscale_1.2.3_arm",
           ErrMissingBinaries},
          {"one level deeper", "mkdir -p x/tailscale_1.2.3_amd64; echo a > x/tailscale_1.2.3_amd64/tailscale\n"
                               "echo b > x/tailscale_1.2.3_amd64/tailscaled; tar -czf a.tgz x",
           ErrMissingBinaries},
          {"daemon elsewhere", "mkdir tailscale_1.2.3_amd64; echo x > tailscale_1.2.3_amd64/tailscale\n"
                               "echo y > tailscaled; tar -czf a.tgz tailscale_1.2.3_amd64 tailscaled",
           ErrMissingBinaries},
          {"daemon missing", "mkdir tailscale_1.2.3_amd64; echo x > tailscale_1.2.3_amd64/tailscale\n"
                             "tar -czf a.tgz tailscale_1.2.3_amd64",
           ErrMissingBinaries},
      },
      {}, "tailscale_1.2.3_amd64");
}

}  // namespace
}  // namespace binaries
