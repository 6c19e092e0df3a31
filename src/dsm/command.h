// Running DSM's session CGI and the native bridges: a child in a process group of its own, with
// exactly the environment given, its standard output collected up to a bound and its group
// killed when the context ends. Each run is awaited on the calling thread; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace dsm {

// The program ran and ended unsuccessfully by itself: a non-zero exit status or a signal it
// did not get from us.
extern const base::Error ErrExited;  // "exited unsuccessfully"
// The program's group was killed because the context ended (the context's error is wrapped too).
extern const base::Error ErrKilled;  // "killed when its time ran out"

// Bytes up to a limit: a write that would go past it is refused whole with ErrOutputLimit,
// and the bytes before it stay.
class boundedOutput {
 public:
  explicit boundedOutput(size_t limit) : limit_(limit) {}
  base::Error Write(std::string_view bytes);
  const std::string& Bytes() const { return bytes_; }
  const base::Error& Failure() const { return failure_; }

 private:
  size_t limit_;
  std::string bytes_;
  base::Error failure_;
};

struct Command {
  std::string path;
  std::vector<std::string> args;  // after the program's name
  std::vector<std::string> env;   // the whole environment
  int fd3 = -1;                   // passed to the child as its descriptor 3 when set
};

// Runs `cmd` with standard input from the null device, standard output bounded to `bound`
// bytes and standard error to 1,024 (discarded). Once the child has ended, its streams are
// awaited at most 250 ms longer. A start failure, ErrExited or ErrKilled comes first, then an
// output error (ErrOutputLimit); otherwise the standard output.
base::Result<std::string> commandOutput(const base::Context& ctx, const Command& cmd, size_t bound);

}  // namespace dsm
