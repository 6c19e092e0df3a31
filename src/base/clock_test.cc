/*
 * Checks Time through its text forms: instants are formatted, parsed back and compared, then
 * offsets, malformed text and arithmetic get tests of their own. No clock is read, so the results
 * are fixed.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Time, ZeroIsYearOne) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time()), "0001-01-01T00:00:00Z");
}

TEST(Time, FormatsFractionsOnlyWhenNonZero) {
  // The rows include a second before 1970, where the day has to round down, and February 29 of
  // 2000, a leap year because 400 divides it.
  struct Case {
    int64_t secs;
    int32_t nanos;
    const char* nano_form;
    const char* second_form;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1700000000, 500000000, "2023-11-14T22:13:20.5Z", "2023-11-14T22:13:20Z"},
      {1700000000, 123456789, "2023-11-14T22:13:20.123456789Z", "2023-11-14T22:13:20Z"},
      {1700000000, 1000, "2023-11-14T22:13:20.000001Z", "2023-11-14T22:13:20Z"},
      {-1, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    const Time t = Time::FromUnix(c.secs, c.nanos);
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano_form);
    EXPECT_EQ(FormatRFC3339(t), c.second_form);
    Result<Time> back = ParseRFC3339(c.nano_form);
    ASSERT_TRUE(back.ok()) << c.nano_form;
    // nano_form carries the full value, so parsing it has to give back the same Time, nanoseconds
    // included.
    EXPECT_EQ(*back, t);
  }
}

TEST(Time, ParsesOffsetsIntoUtc) {
  Result<Time> t = ParseRFC3339("2023-11-15T00:13:20.5+02:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatRFC3339Nano(*t), "2023-11-14T22:13:20.5Z");
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(Time, RefusesMalformedText) {
  // Besides the empty text, the cases are a missing time, month 13, February 30, hour 24, a
  // missing zone, a point without digits and trailing text.
  for (const char* bad : {"", "2023-11-14", "2023-13-01T00:00:00Z", "2023-02-30T00:00:00Z",
                          "2023-11-14T24:00:00Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20Z junk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Time, AddAndSub) {
  const Time t = Time::FromUnix(10, 900000000);
  const Time later = t.Add(std::chrono::milliseconds(250));
  EXPECT_EQ(later, Time::FromUnix(11, 150000000));
  EXPECT_EQ(later.Sub(t), std::chrono::milliseconds(250));
  EXPECT_EQ(t.Add(std::chrono::milliseconds(-1000)), Time::FromUnix(9, 900000000));
}

}  // namespace
}  // namespace base
