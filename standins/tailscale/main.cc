// The stand-in for Tailscale's client programs, one binary for both: run as "tailscaled" it is
// the daemon, under any other name the CLI "tailscale". Every run is appended to
// $HOME/standin-runs.log as one JSON line, for tests to see how they were called.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "standins/tailscale/node.h"
#include "standins/tailscale/programs.h"
#include "standins/kit/registry.h"

extern char** environ;

namespace {

void RecordRun(const std::string& program, const std::vector<std::string>& args) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  base::json::OrderedValue run = base::json::OrderedValue::object();
  run["program"] = program;
  run["args"] = args;
  run["env"] = base::json::OrderedValue::array();
  for (char** e = environ; *e != nullptr; ++e) run["env"].push_back(*e);
  const std::string line = base::json::Dump(run) + "\n";
  auto fd = base::Open(std::string(home) + "/standin-runs.log", O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd.ok()) return;
  [[maybe_unused]] const ssize_t n = ::write(fd->Get(), line.data(), line.size());
}

// A scenario's "commandDelayMs": every CLI command hangs that long first.
void DelayCommand() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  auto scenario = tailscale_standin::LoadScenario(standin_kit::ScenarioFile(home));
  if (scenario.ok() && scenario->CommandDelayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(scenario->CommandDelayMs));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argc > 0 ? argv[0] : "tailscale";
  const std::string name = self.substr(self.rfind('/') + 1);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool daemon = name == "tailscaled";
  RecordRun(daemon ? "tailscaled" : "tailscale", args);
  if (!daemon) DelayCommand();
  return daemon ? tailscale_standin::RunDaemon(args) : tailscale_standin::RunCLI(args);
}
