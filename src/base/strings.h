// Text forms shared by logs and messages: compact durations ("1m2.5s", "340ms", "0s") and
// double-quoted escaped strings. Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace base {

// Largest units first, fractions of a second without trailing zeros: "1h0m0s", "1m2.5s",
// "1.5s", "340ms", "1.5µs", "7ns", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Rounds to the nearest multiple of `unit`, halfway away from zero.
std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

// A double-quoted literal: quotes, backslashes and control characters escaped, invalid
// UTF-8 bytes as \xNN, valid printable text kept.
std::string Quote(std::string_view text);

}  // namespace base
