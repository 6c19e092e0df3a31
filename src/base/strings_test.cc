/*
 * Pins the exact output of the text helpers, mostly as tables: a row holds an input and its
 * expected result, and a loop runs the rows and prints the input on a mismatch. Refused input is
 * part of the tables, written as an empty string, an empty optional or false, according to what
 * the helper returns. Rows share no state, so a new case is one more line.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The rows reach each unit branch: 1500 ns prints as microseconds, 340 ms stays below the
// one-second limit, and 3600 s keeps its zero minutes and seconds.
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
  // Exactly half: the remainder of 5 ms doubled equals the unit, so the value goes up to 350 ms.
  EXPECT_EQ(RoundDuration(milliseconds(345), milliseconds(10)), milliseconds(350));
  // One nanosecond short of half a unit: twice the remainder is 9999998, below 10000000, so it
  // drops to zero.
  EXPECT_EQ(RoundDuration(nanoseconds(4'999'999), milliseconds(10)), nanoseconds(0));
  EXPECT_EQ(RoundDuration(milliseconds(-345), milliseconds(10)), milliseconds(-350));
  // Rounding first is what shortens the text: unrounded, 62.504 s would print as "1m2.504s".
  EXPECT_EQ(FormatDuration(RoundDuration(nanoseconds(62'504'000'000), milliseconds(10))), "1m2.5s");
}

TEST(Strings, QuoteEscapesLikeAGoLiteral) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a \"b\" \\ c"), R"("a \"b\" \\ c")");
  EXPECT_EQ(Quote("line\nnext\t\x01\x7f"), R"("line\nnext\t\x01\x7f")");
  // c3 a9 decodes to 0xe9, a valid two-byte character, so both bytes pass unescaped.
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // The closing c3 announces a second byte that the text does not have, so it is written as an
  // escape.
  EXPECT_EQ(Quote("bad\xff\xc3"), R"("bad\xff\xc3")");
  EXPECT_EQ(Quote(""), "\"\"");
}

TEST(Strings, CaseAndBlanks) {
  // Views with an explicit length let the NUL row carry all three bytes; one made from a plain
  // literal would end at the NUL.
  struct Case {
    std::string_view in, lower, trimmed;
  } cases[] = {
      {"", "", ""},
      {"Application/JSON", "application/json", "Application/JSON"},
      {" \t\r\n\v\fa b\t ", " \t\r\n\v\fa b\t ", "a b"},
      {"   ", "   ", ""},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // only ASCII letters change
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3), std::string_view("A\0B", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << c.in;
  }
}

TEST(Strings, MediaTypes) {
  struct Case {
    const char* value;
    // Empty when the value must be refused.
    const char* type;
  } cases[] = {
      {"application/json", "application/json"},
      {"Application/JSON; charset=utf-8", "application/json"},
      {"  text/plain ;charset=\"utf-8\" ; format=flowed", "text/plain"},
      {"application/x-www-form-urlencoded;", "application/x-www-form-urlencoded"},
      {"application/vnd.api+json", "application/vnd.api+json"},
      {"", ""},
      {"json", ""},                       // no subtype
      {"application/", ""},
      {"/json", ""},
      {"application/json; charset", ""},  // a parameter without a value
      {"application/json/x", ""},
      {"appli cation/json", ""},
      {"application/json\x01", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MediaType(c.value), c.type) << c.value;
}

TEST(Strings, HexDigits) {
  struct Case {
    char c;
    std::optional<int> value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
               {'g', std::nullopt}, {'G', std::nullopt}, {'/', std::nullopt}, {' ', std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(HexDigit(c.c), c.value) << c.c;
}

TEST(Strings, QueryComponents) {
  struct Case {
    std::string_view in;
    // An empty optional means refusal, which is distinct from "": the empty component decodes to
    // empty text.
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a+b", "a b"},
      {"%2B%2b%41", "++A"},
      {"%00", std::string("\0", 1)},
      {"%0A%0d", "\n\r"},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%%41", std::nullopt},
      {"%e2%82%ac", "\xe2\x82\xac"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryUnescape(c.in), c.out) << c.in;
  // Escaping: what it keeps, a blank, reserved and non-ASCII bytes; and back again.
  const std::string raw = "aZ09-_.~ +&=/%\n\xe2\x82\xac";
  EXPECT_EQ(QueryEscape(raw), "aZ09-_.~+%2B%26%3D%2F%25%0A%E2%82%AC");
  // Holds because QueryEscape turns a literal "+" into "%2B", which leaves "+" to stand for a
  // blank only.
  EXPECT_EQ(QueryUnescape(QueryEscape(raw)), raw);
}

TEST(Strings, Queries) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view query;
    bool ok;
    Pairs pairs;  // what was appended, also before a failure
  } cases[] = {
      {"", true, {}},
      {"a=1&b=2", true, {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", true, {{"a", "1"}, {"a", "2"}}},  // repeats kept in order
      {"&&a&=x&", true, {{"a", ""}, {"", "x"}}},
      {"k%20y=v+w&e=a=b", true, {{"k y", "v w"}, {"e", "a=b"}}},
      {"method=file.download&x=%zz&y=1", false, {{"method", "file.download"}}},
      {"%zz=1", false, {}},
  };
  for (const Case& c : cases) {
    // Fresh for each row, since ParseQuery appends and does not clear.
    Pairs out;
    EXPECT_EQ(ParseQuery(c.query, out), c.ok) << c.query;
    EXPECT_EQ(out, c.pairs) << c.query;
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// Length and range are tested apart: 65536 has five digits and fails the range, while 123456
// already fails on length. "example.com:" is refused even with the port optional, because a colon
// demands digits after it.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string text;
    bool optional;
    std::optional<std::string> host;  // nothing: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", false, "127.0.0.1", 1080},
      {"[::1]:443", false, "::1", 443},
      {"example.com", true, "example.com", 0},
      {"example.com", false, std::nullopt, 0},
      {"example.com:", true, std::nullopt, 0},
      {"example.com:0", false, std::nullopt, 0},
      {"example.com:65536", false, std::nullopt, 0},
      {"example.com:123456", false, std::nullopt, 0},
      {"example.com:+80", false, std::nullopt, 0},
      {"a:b:65535", false, "a:b", 65535},
  };
  for (const Case& c : cases) {
    const std::optional<HostPort> got = SplitHostPort(c.text, c.optional);
    // Ends the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.host.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->host, *c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace base
