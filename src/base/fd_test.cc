#include "base/fd.h"
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/unix_http.h"

namespace base {
namespace {

using testing_support::TempDir;

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Fd, EveryDescriptorIsCloseOnExec) {
  TempDir dir;
  Result<UniqueFd> file = Open(dir.path() + "/f", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(CloseOnExec(file->Get()));
  auto pipe = Pipe();
  ASSERT_TRUE(pipe.ok());
  EXPECT_TRUE(CloseOnExec(pipe->first.Get()));
  EXPECT_TRUE(CloseOnExec(pipe->second.Get()));
  auto ev = EventFd();
  ASSERT_TRUE(ev.ok());
  EXPECT_TRUE(CloseOnExec(ev->Get()));
  auto lock = LockFile(dir.path() + "/l");
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(CloseOnExec(lock->Get()));
}

TEST(Fd, LocksBelongToTheOpenFileNotTheProcess) {
  TempDir dir;
  const std::string path = dir.path() + "/daemon.lock";
  Result<UniqueFd> first = LockFile(path);
  ASSERT_TRUE(first.ok());
  Result<UniqueFd> second = LockFile(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrLocked));
  first->Reset();
  EXPECT_TRUE(LockFile(path).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Fd, LockRefusesASymbolicLink) {
  TempDir dir;
  ASSERT_EQ(::symlink((dir.path() + "/target").c_str(), (dir.path() + "/link").c_str()), 0);
  Result<UniqueFd> lock = LockFile(dir.path() + "/link");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(ErrnoOf(lock.error()), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/target"));
}

}  // namespace
}  // namespace base
