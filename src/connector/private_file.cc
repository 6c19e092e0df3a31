#include "connector/private_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>

#include "base/fd.h"
#include "base/scope_guard.h"

namespace connector {

using base::Error;
using base::Result;
using base::UniqueFd;

const Error ErrInvalidPrivateFile = base::NewError("invalid private file");

namespace {

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError("write", errno);
    done += static_cast<size_t>(n);
  }
  return Error();
}

// A new temporary file ".private-<random>" beside the target, created by this call only.
Result<std::pair<UniqueFd, std::string>> createTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<unsigned char, 8> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      return base::SysError("getrandom", errno);
    }
    std::string name = ".private-";
    for (unsigned char b : random) name += fmt::format("{:02x}", b);
    const std::string path = base::JoinPath(dir, name);
    Result<UniqueFd> fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd.ok()) return std::pair<UniqueFd, std::string>(std::move(*fd), path);
    if (base::ErrnoOf(fd.error()) != EEXIST) return fd.error();
  }
  return base::NewError("no unique temporary file name");
}

}  // namespace

Result<std::string> ReadPrivate(const std::string& path) {
  // Non-blocking, so a FIFO planted at the path cannot hold the reader.
  Result<UniqueFd> fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) {
    if (base::ErrnoOf(fd.error()) == ELOOP) return ErrInvalidPrivateFile;
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 ||
      st.st_size > static_cast<off_t>(kPrivateFileLimit)) {
    return ErrInvalidPrivateFile;
  }
  base::Result<std::string> data = base::ReadLimited(fd->Get(), kPrivateFileLimit);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrTooLarge)) return ErrInvalidPrivateFile;  // grew while being read
    return base::Errorf("read {}: {}", path, data.error());
  }
  return data;
}

namespace detail {

Error WritePrivate(const std::string& path, const std::string& data, const std::function<void()>& before_rename) {
  if (Result<std::string> current = ReadPrivate(path); current.ok() && *current == data) return Error();

  const std::string dir = dirOf(path);
  auto temp = createTemp(dir);
  if (!temp.ok()) return temp.error();
  UniqueFd& fd = temp->first;
  const std::string& temp_path = temp->second;
  base::ScopeGuard remove_temp([&temp_path] { ::unlink(temp_path.c_str()); });

  // The creation mode is subject to the umask; the file must end up exactly 0600.
  if (::fchmod(fd.Get(), 0600) != 0) return base::SysError("chmod " + temp_path, errno);
  if (Error err = writeAll(fd.Get(), data)) return err;
  if (::fsync(fd.Get()) != 0) return base::SysError("sync " + temp_path, errno);
  if (::close(fd.Release()) != 0) return base::SysError("close " + temp_path, errno);
  if (before_rename) before_rename();
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return base::SysError("rename " + path, errno);
  remove_temp.Dismiss();

  Result<UniqueFd> dir_fd = base::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!dir_fd.ok()) return dir_fd.error();
  if (::fsync(dir_fd->Get()) != 0) return base::SysError("sync " + dir, errno);
  return Error();
}

}  // namespace detail

Error WritePrivate(const std::string& path, const std::string& data) {
  return detail::WritePrivate(path, data, nullptr);
}

}  // namespace connector
