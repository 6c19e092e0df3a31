// Small-file helpers shared by every package: private directories, bounded reads, atomic and
// durable replacement, and path joining. Stateless; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Creates `path` and its parents as directories (mode 0700 for new ones), then sets `path`
// itself to mode 0700.
Error MakePrivateDir(const std::string& path);

// Returned by ReadLimited when the data goes on past the limit.
extern const Error ErrTooLarge;  // "data exceeds its size limit"

// Reads `fd` to its end, but never more than `limit` bytes: ErrTooLarge when there is more.
// A read error is returned as a system error.
Result<std::string> ReadLimited(int fd, size_t limit);

// Reads the first `limit` bytes of `fd` (fewer when the data ends sooner), retrying
// interrupted reads: a file's head, for a signature or a marker. A read error is returned as a
// system error (EAGAIN from a non-blocking descriptor with nothing to read among them).
Result<std::string> ReadHead(int fd, size_t limit);

// Replaces the file at `path` with `data` atomically and durably: a new temporary file named
// `temp_prefix` plus a random suffix in the same directory (mode exactly 0600, created by this
// call only, never through a symbolic link) is written, flushed and closed, then renamed over
// `path`, then the directory is flushed. The temporary file is removed on every failure.
// `before_rename`, when set, runs between the flush and the rename (tests stand a crash there).
Error ReplaceFile(const std::string& path, std::string_view data, const std::string& temp_prefix,
                  const std::function<void()>& before_rename = nullptr);

// Flushes the directory `path` itself (its entries: a rename or a new file in it).
Error SyncDir(const std::string& path);

// The steps of ReplaceFile, in the order they happen.
enum class ReplaceStep { kCreated, kWritten, kFlushed, kClosed, kRenamed, kDirectoryFlushed };

// Test builds only (the programs do not have it): `hook` is called in the writing thread as each
// step of every ReplaceFile completes, so that a test can stop a writer there (a child process
// that exits, say). Null removes it. Set it before any writer runs.
void SetReplaceFileHook(void (*hook)(ReplaceStep));

// Joins path elements with single slashes.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace base
