/*
 * Opens descriptors that are close-on-exec from creation and takes or tests locks on whole files.
 * Descriptors are handed out in a UniqueFd, so an early return closes what was opened. Both kinds
 * of lock report a conflict as a wrapped ErrLocked, and LockFileWait relies on that to tell a busy
 * lock from a real failure.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {

const Error ErrLocked = NewError("file is locked");

void UniqueFd::Reset(int fd) {
  // A negative value means nothing is owned, so resetting an empty or released owner closes
  // nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError("open " + path, errno);
  return UniqueFd(fd);
}

Result<std::pair<UniqueFd, UniqueFd>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

Result<UniqueFd> EventFd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return SysError("eventfd", errno);
  return UniqueFd(fd);
}

Result<UniqueFd> LockFile(const std::string& path) {
  Result<UniqueFd> fd = Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd.ok()) return fd.error();
  int rc;
  do {
    rc = ::flock(fd->Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Another open file has the lock. Returning destroys `fd`, which closes the descriptor opened
    // above.
    if (errno == EWOULDBLOCK) return Errorf("lock {}: {}", path, ErrLocked);
    return SysError("lock " + path, errno);
  }
  return fd;
}

Result<UniqueFd> LockFileWait(const Context& ctx, const std::string& path) {
  for (;;) {
    Result<UniqueFd> fd = LockFile(path);
    // Only a held lock is worth another try; other errors go straight back.
    if (fd.ok() || !Is(fd.error(), ErrLocked)) return fd;
    // Wait gives success when the 10 ms pass with the context live, and the loop then opens the
    // file afresh. One attempt is made even if the context has already ended.
    if (Error err = ctx.Wait(std::chrono::milliseconds(10))) return err;
  }
}

namespace {
struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far it grows
  return lock;
}
}  // namespace

Error HoldRecordLock(int fd) {
  struct flock lock = wholeFile(F_WRLCK);
  int rc;
  do {
    rc = ::fcntl(fd, F_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return OK();
  // POSIX allows either value for a lock held by another process.
  if (errno == EACCES || errno == EAGAIN) return Errorf("record lock: {}", ErrLocked);
  return SysError("record lock", errno);
}

Result<bool> RecordLockHeld(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the file type can be
  // checked.
  Result<UniqueFd> fd = Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) {
    if (IsNotExist(fd.error())) return false;
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return SysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{}: not a regular file", path);
  struct flock lock = wholeFile(F_WRLCK);
  int rc;
  do {
    // The kernel overwrites `lock` with a conflicting lock, or sets its type to F_UNLCK if there
    // is none. Locks of the calling process do not conflict, and closing `fd` on return drops
    // them, so the holder must not ask about its own file.
    rc = ::fcntl(fd->Get(), F_GETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return SysError("test lock " + path, errno);
  return lock.l_type != F_UNLCK;
}

}  // namespace base
