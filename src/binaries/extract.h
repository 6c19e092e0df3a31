// Unpacking a provider's release archive (a gzip-compressed tar) into a candidate directory:
// only the wanted programs are written, and an archive that could place anything outside the
// directory, hide a link or a special file, or expand without bound is refused as a whole.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace binaries {

extern const base::Error ErrTooManyEntries;        // "too many archive entries"
extern const base::Error ErrUnsafePath;            // "unsafe archive path"
extern const base::Error ErrSpecialEntry;          // "archive links and special files rejected"
extern const base::Error ErrExpandedTooLarge;      // "expanded archive too large"
extern const base::Error ErrTrailingTooLarge;      // "trailing archive data too large"
extern const base::Error ErrDuplicateBinary;       // "duplicate or empty binary"
extern const base::Error ErrMissingBinaries;       // "archive missing binaries"
extern const base::Error ErrInvalidArchive;        // "invalid binary archive"

// The most regular-file bytes an archive may expand to, and the most bytes of the
// decompressed stream that may follow the tar end.
inline constexpr int64_t kExpansionLimit = 536870912;  // 512 MiB

// The most entries an archive may hold.
inline constexpr int kMaxArchiveEntries = 65;

// Reads the gzip-compressed tar archive from `fd` (read from its current offset to its end)
// and writes each wanted program, found by the last element of its entry name, to that name
// in `directory` (created new, mode 0700, flushed). An empty `wanted` means "tailscale" and
// "tailscaled". When `required_dir` is set, a wanted program counts only at exactly
// `required_dir` + "/" + name; elsewhere it is skipped like any other file. `limit` bounds
// both the regular files' total size and the data after the tar end. Data passes through
// fixed buffers only, whatever the archive's size. On failure, files already written stay
// behind: the caller removes the directory.
base::Error extract(int fd, const std::string& directory, int64_t limit, std::vector<std::string> wanted,
                    const std::string& required_dir = "");

}  // namespace binaries
