#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fd.h"

#include "testing/unix_http.h"

namespace base {
namespace {

using testing_support::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(File, MakePrivateDirCreatesParentsAndSetsMode) {
  TempDir dir;
  const std::string path = dir.path() + "/a/b/connect";
  ASSERT_FALSE(MakePrivateDir(path));
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  ASSERT_FALSE(MakePrivateDir(path));  // an existing directory gets its mode back
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(Open(dir.path() + "/file", O_WRONLY | O_CREAT, 0600).ok());
  EXPECT_EQ(ErrnoOf(MakePrivateDir(dir.path() + "/file")), ENOTDIR);
  EXPECT_TRUE(MakePrivateDir(""));
}

TEST(File, ReadLimitedStopsOneBytePastTheLimit) {
  struct Case {
    size_t size;
    size_t limit;
    bool fits;
  } cases[] = {{0, 0, true}, {10, 10, true}, {11, 10, false}, {100000, 65536, false}, {65536, 65536, true}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.path() + "/data";
    std::ofstream(path) << std::string(c.size, 'x');
    Result<UniqueFd> fd = Open(path, O_RDONLY);
    ASSERT_TRUE(fd.ok());
    Result<std::string> got = ReadLimited(fd->Get(), c.limit);
    if (c.fits) {
      ASSERT_TRUE(got.ok()) << c.size;
      EXPECT_EQ(got->size(), c.size);
    } else {
      EXPECT_EQ(got.error(), ErrTooLarge) << c.size;
    }
  }
  // A descriptor that cannot be read gives the system's error.
  Result<UniqueFd> dir_fd = Open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir_fd.ok());
  EXPECT_EQ(ErrnoOf(ReadLimited(dir_fd->Get(), 10).error()), EISDIR);
}

TEST(File, ReadHeadReadsAtMostTheLimit) {
  struct Case {
    size_t size;
    size_t limit;
    size_t want;
  } cases[] = {
      {0, 20, 0},              // empty: an empty head, not an error
      {7, 20, 7},              // shorter than the limit
      {20, 20, 20},            // exactly the limit
      {100000, 20, 20},        // longer: the rest is left unread
      {100000, 70000, 70000},  // a head larger than one read of a pipe or a page
      {5, 0, 0},               // a limit of nothing reads nothing
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.path() + "/data";
    std::string data;
    for (size_t i = 0; i < c.size; ++i) data += static_cast<char>('a' + i % 26);
    std::ofstream(path) << data;
    Result<UniqueFd> fd = Open(path, O_RDONLY);
    ASSERT_TRUE(fd.ok());
    Result<std::string> got = ReadHead(fd->Get(), c.limit);
    ASSERT_TRUE(got.ok()) << c.size << " " << c.limit;
    EXPECT_EQ(*got, data.substr(0, c.want)) << c.size << " " << c.limit;
    // The descriptor stands just past the head.
    EXPECT_EQ(::lseek(fd->Get(), 0, SEEK_CUR), static_cast<off_t>(c.want));
  }
  // A pipe whose writer is gone ends the head early.
  Result<std::pair<UniqueFd, UniqueFd>> pipe = Pipe();
  ASSERT_TRUE(pipe.ok());
  ASSERT_EQ(::write(pipe->second.Get(), "\177EL", 3), 3);
  pipe->second.Reset();
  Result<std::string> got = ReadHead(pipe->first.Get(), 20);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "\177EL");
  // A descriptor that cannot be read gives the system's error.
  Result<UniqueFd> dir_fd = Open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir_fd.ok());
  EXPECT_EQ(ErrnoOf(ReadHead(dir_fd->Get(), 10).error()), EISDIR);
}

TEST(File, ReplaceFileIsPrivateAndLeavesNothingBehindOnFailure) {
  TempDir dir;
  const std::string path = dir.path() + "/state.json";
  ::umask(022);
  ASSERT_FALSE(ReplaceFile(path, "one", ".state-"));
  ASSERT_FALSE(ReplaceFile(path, "two", ".state-"));
  EXPECT_EQ(Slurp(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(dir.path()), 1u);

  // A failed rename (the target is a directory that is not empty) removes the temporary file.
  const std::string busy = dir.path() + "/busy";
  ASSERT_FALSE(MakePrivateDir(busy + "/inside"));
  const Error err = ReplaceFile(busy, "three", ".state-");
  EXPECT_EQ(ErrnoOf(err), EISDIR);
  EXPECT_EQ(Entries(dir.path()), 2u);  // state.json and busy, no temporary file

  // A crash between the flush and the rename keeps the old content whole.
  const std::string kept = dir.path() + "/kept.json";
  ASSERT_FALSE(ReplaceFile(kept, "old", ".kept-"));
  std::string seen;
  ASSERT_FALSE(ReplaceFile(kept, "new", ".kept-", [&] { seen = Slurp(kept); }));
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(Slurp(kept), "new");

  // A directory that does not exist fails at once.
  EXPECT_EQ(ErrnoOf(ReplaceFile(dir.path() + "/missing/x.json", "x", ".x-")), ENOENT);
}

TEST(File, JoinPath) {
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
}

}  // namespace
}  // namespace base
