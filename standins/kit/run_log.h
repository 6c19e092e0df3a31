// What a client stand-in records of each run and does first: one JSON line per run in
// $HOME/standin-runs.log (tests read how the program was called), and a scenario's
// "commandDelayMs" (every CLI command hangs that long). Plain functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "standins/kit/registry.h"

namespace standin_kit {

// Appends {"program": `program` (left out when empty), "args": `args`, "env": [...]} to
// $HOME/standin-runs.log; nothing without a HOME. Failures are ignored: the run goes on.
void RecordRun(const std::vector<std::string>& args, const std::string& program = "");

// Sleeps for the scenario's "commandDelayMs", read with `load` (the stand-in's own scenario
// loader) from the scenario file of $HOME.
template <class Load>
void DelayCommand(Load load) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  auto scenario = load(ScenarioFile(home));
  if (scenario.ok() && scenario->CommandDelayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(scenario->CommandDelayMs));
  }
}

}  // namespace standin_kit
