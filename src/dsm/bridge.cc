/*
 * Turns a bridge image held in memory into an open descriptor and starts it through that
 * descriptor, so no file name has to outlast the preparation. runBridge picks the image by
 * architecture and sealedBridge puts it in a memory file; unlinkedBridge takes over where those
 * are unsupported, once privateDir accepts the directory. The fallback directory is process-wide
 * state under a mutex; until it is set it is empty, which privateDir refuses.
 */
#include "dsm/bridge.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/mutex.h"
#include "base/scope_guard.h"
#include "dsm/command.h"
#include "dsm/errors.h"

namespace dsm {

using base::Error;
using base::Result;

namespace {

constexpr size_t kBridgeOutput = 16;

base::Mutex fallback_mu;
std::string& fallbackDir() {
  static std::string dir;
  return dir;
}
std::atomic<bool> force_unlinked{false};

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("write bridge", errno);
    }
    // A write may take only part of the data: after 4,096 of 10,000 bytes, the loop goes on with
    // the other 5,904.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::OK();
}

}  // namespace

void SetBridgeFallbackDir(std::string dir) {
  base::MutexLock lock(fallback_mu);
  fallbackDir() = std::move(dir);
}

namespace detail {
void ForceUnlinkedBridge(bool on) { force_unlinked = on; }
}  // namespace detail

Error privateDir(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return ErrBridgeDirectory;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::SysError("stat " + dir, errno);
  // stat follows symbolic links, so mode and owner are the target's. Mode 0755 passes; 0775 fails
  // on the group write bit.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != ::geteuid()) {
    return ErrBridgeDirectory;
  }
  return base::OK();
}

Result<base::UniqueFd> unlinkedBridge(const std::string& dir, std::string_view image) {
  if (Error err = privateDir(dir)) return err;
  std::string tmpl = base::JoinPath(dir, "bridge-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return base::SysError("mkdtemp " + dir, errno);
  const std::string own = tmpl;
  base::ScopeGuard remove_dir([&own] {
    std::error_code ec;
    std::filesystem::remove_all(own, ec);
  });
  const std::string path = base::JoinPath(own, "bridge");
  {
    Result<base::UniqueFd> file = base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!file.ok()) return file.error();
    if (Error err = writeAll(file->Get(), image)) return err;
    // Closed by hand so that an error reported only at close is returned; Release gives up
    // ownership first, so the destructor does not close the same number again.
    if (::close(file->Release()) != 0) return base::SysError("close " + path, errno);
  }
  if (::chmod(path.c_str(), 0500) != 0) return base::SysError("chmod " + path, errno);
  Result<base::UniqueFd> ro = base::Open(path, O_RDONLY | O_NOFOLLOW);
  if (!ro.ok()) return ro.error();
  // The open descriptor keeps the contents alive without a name; remove_dir then deletes the
  // directory on return.
  if (::unlink(path.c_str()) != 0) return base::SysError("remove " + path, errno);
  return ro;
}

Result<base::UniqueFd> sealedBridge(std::string_view image) {
  const int raw = force_unlinked ? -1 : ::memfd_create("velmora-admin", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (raw < 0) {
    // The flag is tested first because errno means nothing when memfd_create was not called. Other
    // failures, such as EMFILE, are returned without a fallback.
    if (force_unlinked || errno == ENOSYS) {
      std::string dir;
      {
        base::MutexLock lock(fallback_mu);
        dir = fallbackDir();
      }
      return unlinkedBridge(dir, image);
    }
    return base::SysError("memfd_create", errno);
  }
  base::UniqueFd fd(raw);
  if (Error err = writeAll(fd.Get(), image)) return err;
  if (::fchmod(fd.Get(), 0500) != 0) return base::SysError("chmod bridge", errno);
  // Sealing must follow writeAll, whose writes would fail with EPERM under F_SEAL_WRITE.
  if (::fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    return base::SysError("seal bridge", errno);
  }
  if (::lseek(fd.Get(), 0, SEEK_SET) != 0) return base::SysError("seek bridge", errno);
  return fd;
}

Result<std::string> runBridge(const base::Context& ctx, const BridgeImageMap& images, const BridgePlatform& platform,
                              const std::vector<std::string>& args) {
  const auto it = images.find(platform.arch);
  if (platform.arch.empty() || it == images.end()) return base::NewError("unsupported architecture");
  Result<base::UniqueFd> image = sealedBridge(it->second);
  if (!image.ok()) return image.error();
  Command cmd;
  cmd.path = platform.loader;
  cmd.args = {"/proc/self/fd/3"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = {"LANG=C", "LC_ALL=C"};
  // Only the number is lent: image owns the descriptor and must stay alive until commandOutput
  // returns.
  cmd.fd3 = image->Get();
  return commandOutput(ctx, cmd, kBridgeOutput);
}

}  // namespace dsm
