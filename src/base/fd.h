// File descriptors that are close-on-exec from the moment they exist, held by a RAII owner,
// whole-file locks that belong to one open file (flock), and the POSIX record lock by which a
// running daemon lets others see that it runs. Programs started by the daemon must inherit
// nothing of it. A UniqueFd is owned by one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added. Errors name the operation and the path.
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);

// pipe2(2) with O_CLOEXEC: {read end, write end}.
Result<std::pair<UniqueFd, UniqueFd>> Pipe();

// An eventfd(2), close-on-exec and non-blocking.
Result<UniqueFd> EventFd();

// Returned by LockFile when another open file holds the lock.
extern const Error ErrLocked;  // "file is locked"

// Opens `path` (creating it with mode 0600, never through a symbolic link in the last
// component) and takes an exclusive flock without waiting. The lock lasts as long as the
// returned descriptor is open. Fails with ErrLocked (wrapped) when another open file holds it.
Result<UniqueFd> LockFile(const std::string& path);

// LockFile that waits for the lock while `ctx` lives (trying every 10 ms); the context's error
// when it ends first.
Result<UniqueFd> LockFileWait(const Context& ctx, const std::string& path);

// Takes a POSIX write lock (fcntl F_SETLK, not waiting) on the whole file open for writing on
// `fd`. Separate from any flock on the same file. Such a lock belongs to the process and ends
// when the process closes ANY descriptor of that file, so the holder opens the file once and
// keeps that descriptor. Fails with ErrLocked (wrapped) when another process holds one.
Error HoldRecordLock(int fd);

// Whether another process holds a POSIX write lock on `path`, asked with F_GETLK on a
// read-only descriptor (never through a symbolic link, close-on-exec, not blocking on a FIFO):
// nothing is taken, nothing written. A missing file is false; anything but a regular file, or
// any failure, is an error.
Result<bool> RecordLockHeld(const std::string& path);

}  // namespace base
