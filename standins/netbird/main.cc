// The stand-in for NetBird's `netbird` program: `netbird service run ...` is the daemon, every
// other command line the CLI. Every run is appended to $HOME/standin-runs.log as one JSON line,
// for tests to see how they were called.
#include <string>
#include <vector>

#include "standins/kit/run_log.h"
#include "standins/netbird/peer.h"
#include "standins/netbird/programs.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  standin_kit::RecordRun(args);
  if (!args.empty() && args[0] == "service") return netbird_standin::RunDaemon(args);
  standin_kit::DelayCommand(netbird_standin::LoadScenario);
  return netbird_standin::RunCLI(args);
}
