// Owned child processes: provider programs started so that they cannot outlive the daemon.
// Each child is started and reaped on a thread of its own that lives as long as the child,
// because the kernel's parent-death signal belongs to the thread that created it. A Process
// may be asked Alive() and Stop() from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "connector/controller.h"

namespace connector {

// What to run. The caller prepares everything; StartOwned adds only the common environment
// (SetCommonEnvironment) and changes nothing else.
struct Command {
  std::string Path;               // the program to execute
  std::vector<std::string> Args;  // the argument vector; Args[0] names the program
  std::vector<std::string> Env;   // the whole environment
  std::string Dir;                // working directory; empty keeps the daemon's
  // Descriptors the child gets as its standard streams (borrowed, duplicated into the child);
  // -1 gives it the null device.
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = -1;
};

// How long Stop waits after SIGTERM, then after SIGKILL.
struct StopTimings {
  std::chrono::milliseconds term_wait{3000};
  std::chrono::milliseconds kill_wait{2000};
};

extern const base::Error ErrChildDidNotExit;  // "child did not exit"

// An owned child, which also tells how it ended.
class OwnedProcess : public Process {
 public:
  // The exit status once the child exited normally; empty while it runs or when a signal
  // ended it.
  virtual std::optional<int> ExitStatus() const = 0;
};

// Entries that every owned child started from now on gets after those of its command, but not
// one whose name the command's environment already has: what the daemon wants all its client
// programs to know (the trusted authorities it chose). Replaces the earlier entries; empty by
// default. Any thread; a start already under way may still see the earlier entries.
void SetCommonEnvironment(std::vector<std::string> entries);

// Starts `cmd` as an owned child in a process group of its own, with a clean signal mask,
// default signal dispositions and no descriptor but its three standard streams. It receives
// SIGTERM if the daemon dies. On a start error nothing is left running.
base::Result<std::shared_ptr<OwnedProcess>> StartOwned(const Command& cmd, StopTimings timings = {});

}  // namespace connector
