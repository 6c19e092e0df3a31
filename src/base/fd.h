// File descriptors that are close-on-exec from the moment they exist, held by a RAII owner,
// and whole-file locks that belong to one open file (flock). Programs started by the daemon
// must inherit nothing of it. A UniqueFd is owned by one thread at a time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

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

// Creates `path` and its parents as directories (mode 0700 for new ones), then sets `path`
// itself to mode 0700.
Error MakePrivateDir(const std::string& path);

// Returned by ReadLimited when the data goes on past the limit.
extern const Error ErrTooLarge;  // "data exceeds its size limit"

// Reads `fd` to its end, but never more than `limit` bytes: ErrTooLarge when there is more.
// A read error is returned as a system error.
Result<std::string> ReadLimited(int fd, size_t limit);

// Replaces the file at `path` with `data` atomically and durably: a new temporary file named
// `temp_prefix` plus a random suffix in the same directory (mode exactly 0600, created by this
// call only, never through a symbolic link) is written, flushed and closed, then renamed over
// `path`, then the directory is flushed. The temporary file is removed on every failure.
// `before_rename`, when set, runs between the flush and the rename (tests stand a crash there).
Error ReplaceFile(const std::string& path, std::string_view data, const std::string& temp_prefix,
                  const std::function<void()>& before_rename = nullptr);

// Joins path elements with single slashes.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace base
