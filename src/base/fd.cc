#include "base/fd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace base {

const Error ErrLocked = NewError("file is locked");

void UniqueFd::Reset(int fd) {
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
    if (errno == EWOULDBLOCK) return Errorf("lock {}: {}", path, ErrLocked);
    return SysError("lock " + path, errno);
  }
  return fd;
}

Result<UniqueFd> LockFileWait(const Context& ctx, const std::string& path) {
  for (;;) {
    Result<UniqueFd> fd = LockFile(path);
    if (fd.ok() || !Is(fd.error(), ErrLocked)) return fd;
    if (Error err = ctx.Wait(std::chrono::milliseconds(10))) return err;
  }
}

}  // namespace base
