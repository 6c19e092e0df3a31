/*
 * Keeps a time as whole Unix seconds plus a nanosecond part, and converts it to and from the
 * system clock and RFC 3339 text. FromSystem and Add split their nanosecond counts and, like the
 * parser, finish in FromUnix, which brings the nanosecond part into range. Formatting goes the
 * other way, through ToCivil and FormatBase, with the fraction and the "Z" added afterwards.
 */
#include "base/clock.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil ToCivil(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t rem = unix_seconds % 86400;
  // Division rounds toward zero, so a time before 1970 may need a step back: -1 gives day 0 and
  // rem -1, which become day -1 and 86399, or 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::chrono::sys_days day_point{std::chrono::days{days}};
  const std::chrono::year_month_day ymd{day_point};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
}

std::string FormatBase(const Time& t) {
  const Civil c = ToCivil(t.UnixSeconds());
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  seconds += nanos / kNanosPerSecond;
  nanos %= static_cast<int32_t>(kNanosPerSecond);
  // The defaulted comparison takes seconds first and then nanoseconds, so an instant needs a
  // single form: 10 s and -1 ns become 9 s and 999999999 ns.
  if (nanos < 0) {
    nanos += static_cast<int32_t>(kNanosPerSecond);
    --seconds;
  }
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  return FromUnix(secs, static_cast<int32_t>(rem));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Only the part of `d` below a second is added to nanos_, so the sum stays small. For 10.9 s
  // plus 250 ms, total is 1150000000, which carries one second and leaves 150000000.
  const int64_t total = nanos_ + d.count() % kNanosPerSecond;
  return FromUnix(seconds_ + d.count() / kNanosPerSecond + total / kNanosPerSecond,
                  static_cast<int32_t>(total % kNanosPerSecond));
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  return std::chrono::nanoseconds((seconds_ - earlier.seconds_) * kNanosPerSecond +
                                  (nanos_ - earlier.nanos_));
}

std::string FormatRFC3339(const Time& t) { return FormatBase(t) + "Z"; }

std::string FormatRFC3339Nano(const Time& t) {
  std::string text = FormatBase(t);
  if (t.Nanos() != 0) {
    // Nine digits keep the leading zeros: 1000 ns gives "000001000", cut to "000001".
    std::string frac = fmt::format("{:09d}", t.Nanos());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    text += '.';
    text += frac;
  }
  text += 'Z';
  return text;
}

Result<Time> ParseRFC3339(std::string_view text) {
  static const re2::RE2 kPattern(
      R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2})))");
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The offset's hours and minutes are captured as text because they are absent after "Z", and RE2
  // fails the match when it has to parse an empty group as a number.
  std::string frac, zulu, sign, off_h_text, off_m_text;
  if (!re2::RE2::FullMatch(text, kPattern, &year, &month, &day, &hour, &minute, &second, &frac, &zulu,
                           &sign, &off_h_text, &off_m_text)) {
    return NewError(fmt::format("invalid time {:?}", std::string(text)));
  }
  const int off_h = sign.empty() ? 0 : std::stoi(off_h_text);
  const int off_m = sign.empty() ? 0 : std::stoi(off_m_text);
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates such as February 30. A leap second written as 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59 || off_h > 23 || off_m > 59) {
    return NewError(fmt::format("invalid time {:?}", std::string(text)));
  }
  int64_t secs = std::chrono::sys_days(ymd).time_since_epoch().count() * int64_t{86400} + hour * 3600 +
                 minute * 60 + second;
  if (!sign.empty()) {
    const int64_t offset = off_h * 3600 + off_m * 60;
    // A positive offset is ahead of UTC and is subtracted: 00:13:20+02:00 is 22:13:20 the day
    // before.
    secs += sign == "+" ? -offset : offset;
  }
  int32_t nanos = 0;
  if (!frac.empty()) {
    // The fraction's digits count from the left, so "5" is filled up to "500000000".
    frac.resize(9, '0');
    nanos = std::stoi(frac);
  }
  return Time::FromUnix(secs, nanos);
}

namespace {
class SystemClockImpl final : public Clock {
 public:
  Time Now() const override { return Time::FromSystem(std::chrono::system_clock::now()); }
};
}  // namespace

const Clock& SystemClock() {
  static const SystemClockImpl clock;
  return clock;
}

}  // namespace base
