/*
 * Unpacks the wanted programs from a gzip-compressed tar, stopping at the first broken limit or
 * path rule. Bytes flow from the descriptor through Inflater, which libarchive pulls from by way
 * of readBlock, to writeEntry, which stores one program. Inflater keeps its first error, and
 * archiveFailure prefers it to libarchive's own. After the tar end, extract goes on reading the
 * same Inflater, so the rest of the stream is checked and measured too. Programs written before a
 * failure stay in the directory.
 */
#include "binaries/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <string_view>

#include "base/fd.h"
#include "base/file.h"

namespace binaries {

using base::Error;
using base::Result;
using base::UniqueFd;

const Error ErrTooManyEntries = base::NewError("too many archive entries");
const Error ErrUnsafePath = base::NewError("unsafe archive path");
const Error ErrSpecialEntry = base::NewError("archive links and special files rejected");
const Error ErrExpandedTooLarge = base::NewError("expanded archive too large");
const Error ErrTrailingTooLarge = base::NewError("trailing archive data too large");
const Error ErrDuplicateBinary = base::NewError("duplicate or empty binary");
const Error ErrMissingBinaries = base::NewError("archive missing binaries");
const Error ErrInvalidArchive = base::NewError("invalid binary archive");

namespace {

constexpr size_t kBufferSize = 64 * 1024;

// The decompressed stream. The gzip layer is ours rather than libarchive's, so that what
// follows the tar end can be measured: libarchive stops reading at the end marker.
class Inflater {
 public:
  explicit Inflater(int fd) : fd_(fd), in_(std::make_unique<Buffer>()), out_(std::make_unique<Buffer>()) {}
  ~Inflater() {
    // inflateEnd may run only on a stream that inflateInit2 has set up, which ready_ records.
    if (ready_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  Error Init() {
    // 16 + window bits: gzip framing only; a bare zlib or deflate stream is refused.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return ErrInvalidArchive;
    ready_ = true;
    return base::OK();
  }

  // The next decompressed block: its size, 0 at the clean end of the stream, or -1 with
  // error() set. The block stays valid until the next call.
  ssize_t Next() {
    // Both ends are sticky: after an error or the clean end, further calls repeat the answer
    // without reading. extract relies on this when it calls Next again after libarchive has
    // already seen the end.
    if (err_ || finished_) return err_ ? -1 : 0;
    for (;;) {
      if (z_.avail_in == 0) {
        ssize_t n;
        do {
          n = ::read(fd_, in_->data(), in_->size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(base::SysError("read archive", errno));
        if (n == 0) {
          // The end of the file is clean only right after a complete gzip member.
          if (!member_done_) return fail(ErrInvalidArchive);
          finished_ = true;
          return 0;
        }
        z_.next_in = in_->data();
        z_.avail_in = static_cast<uInt>(n);
      }
      // The reset keeps the input not yet used, so a member that starts in the middle of the
      // buffer is read from there.
      if (member_done_) {
        // Another gzip member follows; it must be a whole one as well.
        if (inflateReset(&z_) != Z_OK) return fail(ErrInvalidArchive);
        member_done_ = false;
      }
      z_.next_out = out_->data();
      z_.avail_out = static_cast<uInt>(out_->size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // The end of a member may still come with output, so the flag is only noted here and the
      // block is returned below. Z_BUF_ERROR means no progress was possible yet, and the loop goes
      // on.
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(ErrInvalidArchive);
      }
      const size_t produced = out_->size() - z_.avail_out;
      if (produced > 0) {
        produced_ += static_cast<int64_t>(produced);
        return static_cast<ssize_t>(produced);
      }
    }
  }

  const unsigned char* data() const { return out_->data(); }
  int64_t produced() const { return produced_; }
  const Error& error() const { return err_; }

 private:
  using Buffer = std::array<unsigned char, kBufferSize>;

  ssize_t fail(Error err) {
    err_ = std::move(err);
    return -1;
  }

  int fd_;
  z_stream z_{};
  bool ready_ = false;
  bool member_done_ = false;
  bool finished_ = false;
  int64_t produced_ = 0;
  Error err_;
  std::unique_ptr<Buffer> in_;
  std::unique_ptr<Buffer> out_;
};

la_ssize_t readBlock(struct archive* a, void* client, const void** block) {
  auto* in = static_cast<Inflater*>(client);
  const ssize_t n = in->Next();
  if (n < 0) {
    // libarchive gets only a general error; the exact one stays in the Inflater for
    // archiveFailure.
    archive_set_error(a, EIO, "archive stream failed");
    return -1;
  }
  *block = in->data();
  return n;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Whether `name` (one trailing "/" already removed) is a relative path in its cleaned form
// that stays inside the directory.
bool safeName(std::string_view name) {
  // A backslash is refused anywhere, so no name can be read as a path with other separators. In
  // the loop "a/../b" fails on "..", and "a//b" fails on its empty part.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Error writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("write binary", errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return base::OK();
}

// The failure of a libarchive call: the stream's own error when it had one.
Error archiveFailure(const Inflater& in) { return in.error() ? in.error() : ErrInvalidArchive; }

// Writes the current entry's data to the new file `path`.
Error writeEntry(struct archive* a, const Inflater& in, const std::string& path) {
  // O_EXCL makes an existing file an error instead of overwriting it, and neither it nor
  // O_NOFOLLOW lets a link lead the write elsewhere.
  Result<UniqueFd> out = base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
  if (!out.ok()) {
    if (base::ErrnoOf(out.error()) == EEXIST) return ErrDuplicateBinary;
    return out.error();
  }
  // The mode given to open is cut by the umask; this sets it to exactly 0700.
  if (::fchmod(out->Get(), 0700) != 0) return base::SysError("chmod binary", errno);
  auto buffer = std::make_unique<std::array<char, kBufferSize>>();
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer->data(), buffer->size());
    if (n < 0) return archiveFailure(in);
    if (n == 0) break;
    if (Error err = writeAll(out->Get(), buffer->data(), static_cast<size_t>(n))) return err;
  }
  if (::fsync(out->Get()) != 0) return base::SysError("sync binary", errno);
  // Release gives up ownership first, so the descriptor is closed once and a failure of close can
  // still be reported.
  if (::close(out->Release()) != 0) return base::SysError("close binary", errno);
  return base::OK();
}

}  // namespace

Error extract(int fd, const std::string& directory, int64_t limit, std::vector<std::string> wanted,
              const std::string& required_dir) {
  if (wanted.empty()) wanted = {"tailscale", "tailscaled"};
  Inflater in(fd);
  if (Error err = in.Init()) return err;
  // Declared after `in`, so it is freed first and never holds a pointer to a destroyed Inflater.
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return ErrInvalidArchive;
  if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open(a.get(), &in, nullptr, readBlock, nullptr) != ARCHIVE_OK) {
    return archiveFailure(in);
  }

  std::set<std::string> written;
  int64_t total = 0;
  int entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveFailure(in);
    if (++entries > kMaxArchiveEntries) return ErrTooManyEntries;

    const char* raw = archive_entry_pathname(entry);
    std::string_view name = raw != nullptr ? raw : "";
    // Directories are commonly stored as "name/"; only one slash is dropped, so "name//" still
    // fails in safeName.
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (!safeName(name)) return ErrUnsafePath;

    const mode_t type = archive_entry_filetype(entry);
    // Checked apart from the type, because libarchive can report a hard link as a regular file.
    if (archive_entry_hardlink(entry) != nullptr) return ErrSpecialEntry;
    if (type == AE_IFDIR) continue;
    if (type != AE_IFREG) return ErrSpecialEntry;

    const int64_t size = archive_entry_size(entry);
    // Written as a subtraction so that the sum cannot overflow. With a limit of 100 and 60 already
    // counted, a size of 40 passes and 41 is refused. Entries that are skipped below count as
    // well.
    if (size < 0 || size > limit - total) return ErrExpandedTooLarge;
    total += size;

    const size_t slash = name.rfind('/');
    const std::string base_name(slash == std::string_view::npos ? name : name.substr(slash + 1));
    if (std::find(wanted.begin(), wanted.end(), base_name) == wanted.end()) continue;
    // With a required directory, a program of the same name elsewhere is ignored and does not
    // count as a duplicate. Without one, the name matches at any depth, so "a/tailscale" and
    // "b/tailscale" together are refused.
    if (!required_dir.empty() && name != required_dir + "/" + base_name) continue;
    if (size == 0 || !written.insert(base_name).second) return ErrDuplicateBinary;
    if (Error err = writeEntry(a.get(), in, base::JoinPath(directory, base_name))) return err;
  }

  // What the tar reader had taken in but not used already follows the end marker.
  int64_t trailing = in.produced() - archive_filter_bytes(a.get(), 0);
  for (;;) {
    if (trailing > limit) return ErrTrailingTooLarge;
    const ssize_t n = in.Next();
    if (n < 0) return in.error();
    // Reading on to the clean end also makes zlib check the last member's checksum and length; a
    // truncated stream fails here even if the tar itself was complete.
    if (n == 0) break;
    trailing += n;
  }

  for (const std::string& program : wanted) {
    if (written.count(program) == 0) return ErrMissingBinaries;
  }
  return base::OK();
}

}  // namespace binaries
