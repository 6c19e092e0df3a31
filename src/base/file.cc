/*
 * Creates private directories, reads descriptors up to a limit, and replaces a file so that its
 * path shows either the old content or the new. ReplaceFile writes a temporary file in the same
 * directory, flushes it, renames it over the target and then flushes the directory; that order is
 * what makes the result hold after a crash. Builds with fault hooks can run a callback after each
 * of these steps.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "base/digest.h"
#include "base/fd.h"
#include "base/scope_guard.h"

namespace base {

// Every file and directory call goes through the 64-bit interface, on 32-bit builds too (CMakeLists.txt
// defines _FILE_OFFSET_BITS): otherwise directory listings end early and large files fail to stat.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

const Error ErrTooLarge = NewError("data exceeds its size limit");

Error MakePrivateDir(const std::string& path) {
  if (path.empty()) return NewError("empty directory path");
  // Create each missing ancestor in turn, as mkdir -p does.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    // The search starts at 1 to skip a leading slash. For "/a/b/c" the loop makes "/a" and "/a/b",
    // and the call after it makes the last part.
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir " + part, errno);
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir " + path, errno);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat " + path, errno);
  // EEXIST from mkdir does not say what exists, so a regular file at `path` is caught here.
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir " + path, ENOTDIR);
  // Narrows a directory that already existed with a wider mode. Existing ancestors keep theirs.
  if (::chmod(path.c_str(), 0700) != 0) return SysError("chmod " + path, errno);
  return base::OK();
}

Result<std::string> ReadLimited(int fd, size_t limit) {
  std::string data;
  char buf[16384];
  for (;;) {
    // Asks for at most one byte beyond the limit. With a limit of 100, a 101st byte proves the
    // input too long, while exactly 100 bytes are followed by a read that finds the end.
    const size_t want = std::min(sizeof(buf), limit + 1 - data.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", errno);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) return ErrTooLarge;
  }
}

// Unlike ReadLimited, stops at the limit without asking whether more follows; shorter input gives
// a shorter string.
Result<std::string> ReadHead(int fd, size_t limit) {
  std::string data(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, data.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

namespace {
#ifdef CORVANE_FAULT_HOOKS
std::atomic<void (*)(ReplaceStep)> replace_hook{nullptr};
void reached(ReplaceStep step) {
  // The pointer is loaded once, so the one tested is the one called even if another thread changes
  // the hook.
  if (auto* hook = replace_hook.load()) hook(step);
}
#else
void reached(ReplaceStep) {}
#endif
}  // namespace

#ifdef CORVANE_FAULT_HOOKS
void SetReplaceFileHook(void (*hook)(ReplaceStep)) { replace_hook.store(hook); }
#endif

Error ReplaceFile(const std::string& path, std::string_view data, const std::string& temp_prefix,
                  const std::function<void()>& before_rename) {
  const size_t slash = path.rfind('/');
  // "name" gives ".", "/name" gives "/" and "/a/name" gives "/a". The temporary file goes there
  // because rename cannot cross file systems.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string temp;
  UniqueFd fd;
  // Another round follows only when the random name is already taken; O_EXCL makes sure an
  // existing file is never opened.
  for (int attempt = 0; attempt < 16 && !fd.Valid(); ++attempt) {
    std::array<unsigned char, 8> random{};
    if (Error err = RandomBytes(random)) return err;
    temp = JoinPath(dir, temp_prefix);
    for (unsigned char b : random) temp += fmt::format("{:02x}", b);
    Result<UniqueFd> opened = Open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opened.ok()) {
      fd = std::move(*opened);
    } else if (ErrnoOf(opened.error()) != EEXIST) {
      return opened.error();
    }
  }
  if (!fd.Valid()) return NewError("no unique temporary file name");
  // From here on, every failing return removes the temporary file.
  ScopeGuard remove_temp([&temp] { ::unlink(temp.c_str()); });
  reached(ReplaceStep::kCreated);
  // The creation mode is subject to the umask; the file must end up exactly 0600.
  if (::fchmod(fd.Get(), 0600) != 0) return SysError("chmod " + temp, errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write " + temp, errno);
    done += static_cast<size_t>(n);
  }
  reached(ReplaceStep::kWritten);
  // The data must be on disk before the rename, or a crash could leave the new name on incomplete
  // content.
  if (::fsync(fd.Get()) != 0) return SysError("sync " + temp, errno);
  reached(ReplaceStep::kFlushed);
  // Release gives up ownership first, so the descriptor is not closed a second time when `fd` is
  // destroyed.
  if (::close(fd.Release()) != 0) return SysError("close " + temp, errno);
  reached(ReplaceStep::kClosed);
  if (before_rename) before_rename();
  if (::rename(temp.c_str(), path.c_str()) != 0) return SysError("rename " + path, errno);
  // The temporary name no longer exists after the rename, so there is nothing left to remove.
  remove_temp.Dismiss();
  reached(ReplaceStep::kRenamed);
  // Makes the rename itself durable. An error from here on comes after the new content is already
  // in place.
  if (Error err = SyncDir(dir)) return err;
  reached(ReplaceStep::kDirectoryFlushed);
  return base::OK();
}

Error SyncDir(const std::string& path) {
  // O_DIRECTORY makes the open fail on anything but a directory.
  Result<UniqueFd> fd = Open(path, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return fd.error();
  if (::fsync(fd->Get()) != 0) return SysError("sync " + path, errno);
  return base::OK();
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  // Avoids a doubled slash: "/" and "x" give "/x".
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace base
