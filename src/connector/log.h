// The daemon log: one line per call, prefixed "linkd: " and the local date and time
// ("2006/01/02 15:04:05 "). Lines are discarded until SetLog is called (app never calls it).
// SetLog and Logf are safe from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace connector {

using LogWriter = std::function<void(std::string_view line)>;

// Directs the log to `writer` (an empty writer discards lines again).
void SetLog(LogWriter writer);
// A writer that appends to the descriptor `fd` (standard error in linkd serve).
LogWriter FdLogWriter(int fd);

// The local time stamp used at the start of a log line.
std::string LogStamp(const base::Time& t);

void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace connector
