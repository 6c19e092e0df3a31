/*
 * Runs the descriptor and lock functions against real files in a temporary directory. Record locks
 * belong to a process, so testing them takes a second one: Holder forks a child that takes both
 * kinds of lock and reports back through a pipe. The tests then look at the file from outside,
 * kill the child and check that its locks are gone.
 */
#include "base/fd.h"
#include "base/file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  // The same process opens the file again and is still refused, because flock ties the lock to the
  // open file and not to the process.
  Result<UniqueFd> second = LockFile(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrLocked));
  // Closing the only descriptor of that open file releases its lock, so the next attempt succeeds.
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
  // O_NOFOLLOW makes the open fail with ELOOP. The check below shows that O_CREAT did not create
  // the link's target either.
  EXPECT_EQ(ErrnoOf(lock.error()), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/target"));
}

// Another process that holds `path` as the daemon does (flock and the POSIX write lock on one
// descriptor) until it is killed or ten seconds pass. Only plain system calls after fork.
class Holder {
 public:
  // The child sends one byte, 'y' once it has both locks and 'n' otherwise, and then sleeps. The
  // parent waits up to 5 s for it, so once the constructor returns with Held true, the locks are
  // in place.
  explicit Holder(const std::string& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      struct flock lock {};
      // The start and length stay zero from the initialiser, which covers the whole file.
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      // The calls run left to right and stop at the first failure.
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      ::poll(nullptr, 0, 10000);
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    pollfd p{ready[0], POLLIN, 0};
    // A timeout, a closed pipe or an 'n' all leave held_ false.
    held_ = ::poll(&p, 1, 5000) == 1 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~Holder() { Kill(); }
  bool Held() const { return held_; }
  // Waiting for the killed child means it has ended before Kill returns. Setting pid_ to -1 lets
  // the destructor call this again without signalling a process twice.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(Fd, RecordLockIsSeenWithoutTakingAnything) {
  TempDir dir;
  const std::string path = dir.path() + "/daemon.lock";
  Result<bool> held = RecordLockHeld(path);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held) << "a missing file: nothing runs";
  {
    // Creates the file and closes it again: it now exists but nobody locks it, which must also
    // read as not held.
    Result<UniqueFd> plain = Open(path, O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(plain.ok());
  }
  EXPECT_FALSE(*RecordLockHeld(path));

  Holder holder(path);
  ASSERT_TRUE(holder.Held());
  // Many tests, also from a second process at the same time, leave the holder's locks alone.
  const pid_t other = ::fork();
  // The forked process gives its verdict through the exit status, since a failed expectation there
  // would not reach the parent's test run.
  if (other == 0) {
    bool all = true;
    for (int i = 0; i < 200; ++i) {
      Result<bool> now = RecordLockHeld(path);
      all = all && now.ok() && *now;
    }
    ::_exit(all ? 0 : 1);
  }
  // Runs while the other process does the same, so the tests overlap.
  for (int i = 0; i < 200; ++i) {
    Result<bool> now = RecordLockHeld(path);
    ASSERT_TRUE(now.ok());
    ASSERT_TRUE(*now);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(*RecordLockHeld(path));
  // The flock must have survived all these opens and closes as well.
  Result<UniqueFd> flocked = LockFile(path);
  ASSERT_FALSE(flocked.ok());
  EXPECT_TRUE(Is(flocked.error(), ErrLocked));
  // Opened before the kill and kept, so the same descriptor is refused now and accepted once the
  // holder is gone.
  Result<UniqueFd> mine = Open(path, O_RDWR);
  ASSERT_TRUE(mine.ok());
  EXPECT_TRUE(Is(HoldRecordLock(mine->Get()), ErrLocked));

  // A holder killed without letting go: the kernel drops its locks at once.
  holder.Kill();
  EXPECT_FALSE(*RecordLockHeld(path));
  // False means success here: the returned Error is empty and the lock was taken.
  EXPECT_FALSE(HoldRecordLock(mine->Get()));
}

TEST(Fd, RecordLockTestRefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string path = dir.path() + "/daemon.lock";
  Holder holder(path);
  ASSERT_TRUE(holder.Held());
  const std::string link = dir.path() + "/link", fifo = dir.path() + "/fifo", sub = dir.path() + "/sub";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it must not wait for a writer
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  // The link already fails at open, while the FIFO and the directory open and are then turned away
  // by their file type.
  for (const std::string& p : {link, fifo, sub}) {
    Result<bool> held = RecordLockHeld(p);
    EXPECT_FALSE(held.ok()) << p;
  }
  EXPECT_EQ(ErrnoOf(RecordLockHeld(link).error()), ELOOP);
}

}  // namespace
}  // namespace base
