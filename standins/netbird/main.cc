// The stand-in for NetBird's `netbird` program: `netbird service run ...` is the daemon, every
// other command line the CLI. Every run is appended to $HOME/standin-runs.log as one JSON line,
// for tests to see how they were called.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "standins/netbird/peer.h"
#include "standins/netbird/programs.h"
#include "standins/kit/registry.h"

extern char** environ;

namespace {

void RecordRun(const std::vector<std::string>& args) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  base::json::OrderedValue run = base::json::OrderedValue::object();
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
  auto scenario = netbird_standin::LoadScenario(standin_kit::ScenarioFile(home));
  if (scenario.ok() && scenario->CommandDelayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(scenario->CommandDelayMs));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  RecordRun(args);
  if (!args.empty() && args[0] == "service") return netbird_standin::RunDaemon(args);
  DelayCommand();
  return netbird_standin::RunCLI(args);
}
