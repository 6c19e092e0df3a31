#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Strings, FormatDurationLikeThePeers) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {milliseconds(340), "340ms"},
      {milliseconds(62500), "1m2.5s"},
      {milliseconds(1500), "1.5s"},
      {seconds(3600), "1h0m0s"},
      {seconds(3723), "1h2m3s"},
      {nanoseconds(7), "7ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(1234567), "1.234567ms"},
      {milliseconds(-1500), "-1.5s"},
      {seconds(120), "2m0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(Strings, RoundDurationToTens) {
  EXPECT_EQ(RoundDuration(milliseconds(344), milliseconds(10)), milliseconds(340));
  EXPECT_EQ(RoundDuration(milliseconds(345), milliseconds(10)), milliseconds(350));
  EXPECT_EQ(RoundDuration(nanoseconds(4'999'999), milliseconds(10)), nanoseconds(0));
  EXPECT_EQ(RoundDuration(milliseconds(-345), milliseconds(10)), milliseconds(-350));
  EXPECT_EQ(FormatDuration(RoundDuration(nanoseconds(62'504'000'000), milliseconds(10))), "1m2.5s");
}

TEST(Strings, QuoteEscapesLikeAGoLiteral) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a \"b\" \\ c"), R"("a \"b\" \\ c")");
  EXPECT_EQ(Quote("line\nnext\t\x01\x7f"), R"("line\nnext\t\x01\x7f")");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("bad\xff\xc3"), R"("bad\xff\xc3")");
  EXPECT_EQ(Quote(""), "\"\"");
}

}  // namespace
}  // namespace base
