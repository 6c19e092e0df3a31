/*
 * Builds one run's record as an ordered JSON object and appends it, giving up silently when the
 * log cannot be opened.
 */
#include "standins/kit/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/json.h"

extern char** environ;

namespace standin_kit {

void RecordRun(const std::vector<std::string>& args, const std::string& program) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  base::json::OrderedValue run = base::json::OrderedValue::object();
  if (!program.empty()) run["program"] = program;
  run["args"] = args;
  run["env"] = base::json::OrderedValue::array();
  for (char** e = environ; *e != nullptr; ++e) run["env"].push_back(*e);
  const std::string line = base::json::Dump(run) + "\n";
  auto fd = base::Open(std::string(home) + "/standin-runs.log", O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd.ok()) return;
  // One write of the finished line on an O_APPEND descriptor lands at the file's current end, so
  // runs logging at once do not overwrite each other.
  [[maybe_unused]] const ssize_t n = ::write(fd->Get(), line.data(), line.size());
}

}  // namespace standin_kit
