// The stand-in for Tailscale's client programs, one binary for both: run as "tailscaled" it is
// the daemon, under any other name the CLI "tailscale". Every run is appended to
// $HOME/standin-runs.log as one JSON line, for tests to see how they were called.
#include <string>
#include <vector>

#include "standins/kit/run_log.h"
#include "standins/tailscale/node.h"
#include "standins/tailscale/programs.h"

int main(int argc, char** argv) {
  const std::string self = argc > 0 ? argv[0] : "tailscale";
  const std::string name = self.substr(self.rfind('/') + 1);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool daemon = name == "tailscaled";
  standin_kit::RecordRun(args, daemon ? "tailscaled" : "tailscale");
  if (!daemon) standin_kit::DelayCommand(tailscale_standin::LoadScenario);
  return daemon ? tailscale_standin::RunDaemon(args) : tailscale_standin::RunCLI(args);
}
