// The device registry a stand-in's service keeps: which devices are enrolled (a tailnet's
// nodes, a NetBird network's peers), in one JSON file that every run naming it shares, as the
// real service outlives any one client. Each change holds an exclusive lock on "<file>.lock",
// so processes may change one registry at once. Plain functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace standin_kit {

// Adds `id` (nothing when it is there already).
base::Error Enrol(const std::string& path, const std::string& id);
// Removes `id`; false when it was not enrolled.
base::Result<bool> Unenrol(const std::string& path, const std::string& id);
// The enrolled ids in the order they came; a missing file is none.
base::Result<std::vector<std::string>> Enrolled(const std::string& path);

// The scenario file of a stand-in whose home is `home`: "scenario.json" there, else the one in
// the parent directory (which outlives a home that a Forget or a new identity removes), else
// the first (missing: the default scenario).
std::string ScenarioFile(const std::string& home);

// A new device id: 16 random hex digits.
std::string NewDeviceID();

}  // namespace standin_kit
