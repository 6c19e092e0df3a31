// Wall-clock time stamps (UTC, nanosecond precision, Go-compatible zero at year 1) with
// their RFC 3339 text forms, and an injectable clock. Time is a plain value; SystemClock
// is safe from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& earlier) const;

  auto operator<=>(const Time&) const = default;

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // Unix seconds of year 1, January 1
  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;  // 0 <= nanos_ < 1e9
};

// "2006-01-02T15:04:05.123Z": UTC, fractional seconds only when non-zero and without
// trailing zeros.
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string FormatRFC3339(const Time& t);
// Accepts RFC 3339 with an optional fraction and either "Z" or a numeric offset.
Result<Time> ParseRFC3339(std::string_view text);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The operating system's wall clock.
const Clock& SystemClock();

}  // namespace base
