/*
 * Reads and replaces small owner-only files. ReadPrivate opens first and checks the descriptor
 * afterwards, so the file checked is the file read. WritePrivate reads through the same checks to
 * see whether anything would change, and otherwise leaves the replacement to base::ReplaceFile.
 */
#include "connector/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "base/file.h"

namespace connector {

using base::Error;
using base::Result;
using base::UniqueFd;

const Error ErrInvalidPrivateFile = base::NewError("invalid private file");

Result<std::string> ReadPrivate(const std::string& path) {
  // Non-blocking, so a FIFO planted at the path cannot hold the reader.
  Result<UniqueFd> fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) {
    // O_NOFOLLOW makes opening a symbolic link fail with ELOOP.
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
  // Any read failure leads to a replacement, so a file with the same content but mode 0644 is
  // still rewritten.
  if (Result<std::string> current = ReadPrivate(path); current.ok() && *current == data) return base::OK();
  return base::ReplaceFile(path, data, ".private-", before_rename);
}

}  // namespace detail

Error WritePrivate(const std::string& path, const std::string& data) {
  return detail::WritePrivate(path, data, nullptr);
}

}  // namespace connector
