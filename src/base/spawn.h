// Starting child processes: argv, environment and descriptor plan are prepared before the
// fork, the child makes only async-signal-safe calls until exec, and an exec failure comes
// back to the parent with its errno. Spawn may be called from any thread; note that a death
// signal belongs to the thread that called it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace base {

// Where the child stands among process groups and sessions.
enum class SpawnGroup {
  kInherit,     // the caller's group and session
  kNewGroup,    // a process group of its own (setpgid)
  kNewSession,  // a session of its own, without a controlling terminal (setsid)
};

struct SpawnOptions {
  std::string path;               // the program to execute, no PATH lookup
  std::vector<std::string> argv;  // the whole argument vector; empty gives {path}
  std::vector<std::string> env;   // the whole environment; nothing is inherited
  std::string dir;                // working directory; empty keeps the caller's

  // The descriptor plan: the child's descriptor i is a duplicate of fds[i] (borrowed; -1 gives
  // it the null device). Every other descriptor is closed in the child, whatever its flags.
  std::vector<int> fds{-1, -1, -1};

  // Sent to the child when the thread that called Spawn ends; 0 for none. A child whose parent
  // died before the signal was armed exits at once with status 127.
  int death_signal = 0;
  SpawnGroup group = SpawnGroup::kInherit;

  // How long the parent waits for the exec to happen before it kills the child and fails.
  std::chrono::milliseconds exec_timeout{10000};
};

// Forks and executes. The child starts with an empty signal mask and every signal at its
// default disposition. Returns the child's pid once it executed the program; a failure of any
// step in the child (exec included) is returned as a system error "start <path>" carrying the
// child's errno, after the child was reaped.
Result<pid_t> Spawn(const SpawnOptions& options);

}  // namespace base
