// What a client program said last, and what it means: ClientOutput keeps the last lines of a
// provider client's output in memory (each cut, every secret replaced by "[redacted]"), for the
// daemon log when the client exits and for the reason shown on the page. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace connector {

inline constexpr const char* kRedacted = "[redacted]";

// `line` with tokens, keys, setup keys, passwords and the values of a URL's query replaced by
// "[redacted]". Never longer than its input plus the markers.
std::string Redact(std::string_view line);

// One failure a client prints: an RE2 pattern (searched, case-sensitive) and its code.
struct OutputReason {
  const char* pattern;
  const char* code;
};

class ClientOutput {
 public:
  static constexpr size_t kLines = 50;
  static constexpr size_t kLineLimit = 512;
  // Of a longer line only this much is looked at (and redacted) before it is cut; the rest of
  // the line is dropped as it comes, so a line of megabytes is never held.
  static constexpr size_t kScanLimit = 4096;

  // The output as it comes, in pieces of any size.
  void Write(std::string_view bytes) EXCLUDES(mu_);
  // The kept lines, oldest first (a line still open at the end counts as one).
  std::vector<std::string> Lines() const EXCLUDES(mu_);
  // The code of the newest kept line that one of `reasons` matches (the first matching rule
  // wins for that line); empty when none does.
  std::string Reason(const std::vector<OutputReason>& reasons) const EXCLUDES(mu_);
  // Writes the kept lines to the daemon log as "<who>: <line>" and forgets them.
  void Flush(std::string_view who) EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

 private:
  void endLine() REQUIRES(mu_);
  std::vector<std::string> lines() const REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::vector<std::string> ring_ GUARDED_BY(mu_);  // at most kLines, oldest at next_
  size_t next_ GUARDED_BY(mu_) = 0;
  std::string part_ GUARDED_BY(mu_);  // the open line, at most kScanLimit bytes
};

}  // namespace connector
