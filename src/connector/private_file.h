// Small owner-only files (settings, selections, tokens): mode exactly 0600, at most 8,192
// bytes, never read through a symbolic link, replaced atomically and durably. The functions
// hold no lock: callers that write one file from several threads hold their own; concurrent
// writers never tear a file, the last one wins.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace connector {

inline constexpr size_t kPrivateFileLimit = 8192;

// A file that is not a regular file of mode 0600 within the size limit, or a symbolic link.
extern const base::Error ErrInvalidPrivateFile;  // "invalid private file"

// Reads the file at `path`. A missing file fails with its opening error (base::IsNotExist),
// so callers can tell it apart from a bad one; a file that is not private reads as
// ErrInvalidPrivateFile. The checks are made on the open descriptor.
base::Result<std::string> ReadPrivate(const std::string& path);

// Replaces the file at `path` with `data` through a temporary ".private-*" file in the same
// directory: written, flushed, renamed over the target, then the directory is flushed. Writing
// the content the file already has changes nothing, not even its time stamps. The size of
// `data` is not checked: callers keep their files within kPrivateFileLimit.
base::Error WritePrivate(const std::string& path, const std::string& data);

namespace detail {
// WritePrivate with a hook that runs between the flush of the temporary file and the rename;
// tests use it to stand for a crash at that point.
base::Error WritePrivate(const std::string& path, const std::string& data,
                         const std::function<void()>& before_rename);
}  // namespace detail

}  // namespace connector
