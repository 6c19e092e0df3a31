// The linkd program: its command line and the actions start, serve, stop and status.
// Actions run on the main thread; serve starts the daemon's other threads itself.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace linkd {

// The one line every failure prints, whatever the cause.
inline constexpr const char* kFailureLine = "Corvane: package service unavailable";

extern const base::Error ErrUsage;                 // "usage: linkd start|serve|stop|status target var"
extern const base::Error ErrUnknownAction;         // "unknown action"
extern const base::Error ErrStartupIncomplete;     // "startup incomplete"
extern const base::Error ErrShutdownIncomplete;    // "service shutdown incomplete"

// Where everything of the daemon lives, from the command line's `var`.
struct Paths {
  std::string target;
  std::string var;
  std::string data;    // var/connect
  std::string socket;  // var/connect/control.sock
  std::string lock;    // var/connect/daemon.lock
  static Paths From(const std::string& target, const std::string& var);
};

// Waiting for the daemon to appear or disappear.
struct Timing {
  int rounds = 60;
  std::chrono::milliseconds pause{100};
};

// Runs the action named by `args` (action, target, var) and returns its error.
base::Error Run(const std::vector<std::string>& args, const std::string& self_exe, const Timing& timing = {});

base::Error StatusAction(const Paths& paths);
base::Error StartAction(const Paths& paths, const std::string& self_exe, const Timing& timing);
base::Error StopAction(const Paths& paths, const Timing& timing);
base::Error ServeAction(const Paths& paths);

// The program entry: runs the action, prints kFailureLine on failure. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace linkd
