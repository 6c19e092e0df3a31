// Reading a stand-in's small files: its scenario (what a test asks of it) and the state it
// keeps. Plain functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace standin_kit {

// Files a stand-in reads are at most this large.
inline constexpr size_t kFileLimit = 1 << 20;

// The whole file at `path`, up to kFileLimit.
base::Result<std::string> ReadSmallFile(const std::string& path);

// The scenario of type `Scenario` (a JSON object, members decoded leniently) in the file at
// `path`; its defaults when there is no such file.
template <class Scenario>
base::Result<Scenario> LoadScenario(const std::string& path) {
  Scenario scenario;
  auto text = ReadSmallFile(path);
  if (!text.ok()) {
    if (base::IsNotExist(text.error())) return scenario;
    return text.error();
  }
  if (base::Error err = base::json::Decode(*text, scenario, base::json::Mode::kLenient)) {
    return base::Errorf("scenario {}: {}", path, err);
  }
  return scenario;
}

}  // namespace standin_kit
