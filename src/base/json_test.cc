/*
 * Checks the JSON layer through whole records: text is decoded into small structs, or structs are
 * encoded and compared with the exact text. An Error is true when it holds a failure, so
 * EXPECT_TRUE around Decode expects a refusal and EXPECT_FALSE expects success. The structs cover
 * the field kinds and the three emit rules, and most cases start from a fresh struct because a
 * failed decode may leave one partly filled.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

struct Inner {
  int N = 0;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("n", self.N, kAlways);
  }
};

// The order in Fields, not that of the members, fixes the encoded order the tests compare against.
// Small and Known are both integers, but only the optional can tell a zero from an absent value.
struct Sample {
  std::string Name;
  int Small = 0;
  uint64_t Big = 0;
  bool Flag = false;
  std::vector<std::string> List;
  std::optional<int> Known;
  std::optional<std::vector<std::string>> Maybe;
  std::vector<Inner> Items;
  Time When;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("name", self.Name, kAlways);
    field("small", self.Small, kOmitEmpty);
    field("big", self.Big, kOmitEmpty);
    field("flag", self.Flag, kOmitEmpty);
    field("list", self.List, kOmitEmpty);
    field("known", self.Known, kOmitEmpty);
    field("maybe", self.Maybe, kOmitEmpty);
    field("items", self.Items, kOmitEmpty);
    field("when", self.When, kAlways);
  }
};

struct WithRequired {
  int Schema = 1;
  // Optional, so that a list never set encodes as null, while an empty one encodes as [].
  std::optional<std::vector<int>> Items;
  bool Extra = false;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("schema", self.Schema, kRequired);
    field("items", self.Items, kRequired);
    field("extra", self.Extra, kOmitEmpty);
  }
};

// A required key fails when it is absent and also when it is null. The null has to be caught
// separately, since decoding it into Schema succeeds and leaves the default 1.
TEST(Json, StrictDecodingRequiresRequiredKeys) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"schema":1,"items":[]})", true},
      {R"({"schema":1,"items":[],"extra":true})", true},
      {R"({})", false},
      {R"({"schema":1})", false},
      {R"({"items":[]})", false},
      {R"({"schema":null,"items":[]})", false},
      {R"({"schema":1,"items":null})", false},
  };
  for (const Case& c : cases) {
    WithRequired r;
    EXPECT_EQ(!Decode(c.text, r, Mode::kStrict), c.ok) << c.text;
  }
  WithRequired lenient;
  EXPECT_FALSE(Decode("{}", lenient, Mode::kLenient));  // readers of outside answers take what is there
  // Being required keeps a field in the output even when it is unset. The resulting null is text
  // that strict decoding would refuse.
  EXPECT_EQ(Encode(WithRequired{}), R"({"schema":1,"items":null})");
}

TEST(Json, EncodesInDeclaredOrderWithOmitRules) {
  Sample s;
  EXPECT_EQ(Encode(s), R"({"name":"","when":"0001-01-01T00:00:00Z"})");
  // A set optional counts as non-empty whatever it holds, so this zero and the empty list below
  // are written, while a plain integer at zero is left out.
  s.Known = 0;
  s.Maybe = std::vector<std::string>{};
  s.Small = 3;
  s.Items = {Inner{1}};
  EXPECT_EQ(Encode(s),
            R"({"name":"","small":3,"known":0,"maybe":[],"items":[{"n":1}],"when":"0001-01-01T00:00:00Z"})");
}

TEST(Json, EscapesHtmlCharactersAndReplacesInvalidUtf8) {
  Sample s;
  // The lone byte ff is not valid UTF-8 and becomes U+FFFD, the bytes ef bf bd in the expected
  // text. The single quotes pass through unescaped.
  s.Name = "<a href='x'>&\xff";
  EXPECT_EQ(Encode(s), "{\"name\":\"\\u003ca href='x'\\u003e\\u0026\xef\xbf\xbd\",\"when\":\"0001-01-01T00:00:00Z\"}");
}

TEST(Json, StrictRefusesUnknownKeysLenientIgnoresThem) {
  Sample s;
  EXPECT_TRUE(Decode(R"({"name":"a","extra":1})", s, Mode::kStrict));
  // The parsed object iterates in key order, so "extra" is met before "name"; lenient decoding has
  // to step over it and carry on for Name to be filled.
  Sample t;
  EXPECT_FALSE(Decode(R"({"name":"a","extra":1})", t, Mode::kLenient));
  EXPECT_EQ(t.Name, "a");
}

TEST(Json, ExactlyOneValue) {
  Sample s;
  EXPECT_FALSE(Decode(" {\"name\":\"a\"} \n", s, Mode::kStrict));
  // Covers a second value, trailing text, no value at all, an unfinished object and a trailing
  // comma.
  for (const char* bad : {R"({}{})", R"({} x)", R"({"name":"a"} 1)", "", " ", "{", R"({"name":"a",})"}) {
    Sample fresh;
    EXPECT_TRUE(Decode(bad, fresh, Mode::kStrict)) << bad;
  }
}

// The limits are tried on both sides: 2147483647 fits an int and 2147483648 does not, and the
// uint64 maximum fits while one more does not. 5.0 and 1e2 are whole numbers but are written as
// floats, so they fail too.
TEST(Json, IntegersRefuseFractionsBooleansAndOutOfRange) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"small":5})", true},           {R"({"small":-5})", true},
      {R"({"small":5.0})", false},        {R"({"small":5.5})", false},
      {R"({"small":1e2})", false},        {R"({"small":true})", false},
      {R"({"small":"5"})", false},        {R"({"small":2147483647})", true},
      {R"({"small":2147483648})", false}, {R"({"small":-2147483649})", false},
      {R"({"big":18446744073709551615})", true}, {R"({"big":18446744073709551616})", false},
      {R"({"big":-1})", false},           {R"({"flag":1})", false},
      {R"({"name":5})", false},           {R"({"list":"a"})", false},
      {R"({"list":[1]})", false},         {R"({"items":[{"n":1,"m":2}]})", false},
      {R"({"when":"yesterday"})", false}, {R"({"when":"2023-11-14T22:13:20.5Z"})", true},
  };
  for (const Case& c : cases) {
    Sample s;
    EXPECT_EQ(!Decode(c.text, s, Mode::kStrict), c.ok) << c.text;
  }
}

// The fields start with values, so the test can tell "left alone" (Name) from "emptied" (Known and
// List).
TEST(Json, NullLeavesScalarsAndEmptiesOptionals) {
  Sample s;
  s.Name = "kept";
  s.Known = 4;
  s.List = {"x"};
  ASSERT_FALSE(Decode(R"({"name":null,"known":null,"list":null})", s, Mode::kStrict));
  EXPECT_EQ(s.Name, "kept");
  EXPECT_FALSE(s.Known);
  EXPECT_TRUE(s.List.empty());
  // A null in place of the whole record is accepted and changes nothing, while an array is the
  // wrong type.
  Sample whole;
  EXPECT_FALSE(Decode("null", whole, Mode::kStrict));
  EXPECT_TRUE(Decode("[]", whole, Mode::kStrict));
}

// An optional list keeps a missing key apart from an empty list, and the difference survives
// encoding again.
TEST(Json, AbsentAndEmptyStayDistinct) {
  Sample absent, empty;
  ASSERT_FALSE(Decode(R"({})", absent, Mode::kStrict));
  ASSERT_FALSE(Decode(R"({"maybe":[]})", empty, Mode::kStrict));
  EXPECT_FALSE(absent.Maybe.has_value());
  ASSERT_TRUE(empty.Maybe.has_value());
  EXPECT_TRUE(empty.Maybe->empty());
  EXPECT_EQ(Encode(empty), R"({"name":"","maybe":[],"when":"0001-01-01T00:00:00Z"})");
}

// The field is always written, so an unset map shows up as null instead of disappearing.
struct WithMap {
  std::optional<std::map<std::string, int>> Bindings;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("bindings", self.Bindings, kAlways);
  }
};

TEST(Json, MapsKeepAbsentNullAndEmptyApart) {
  WithMap absent, empty, full;
  ASSERT_FALSE(Decode(R"({"bindings":null})", absent, Mode::kStrict));
  ASSERT_FALSE(Decode(R"({"bindings":{}})", empty, Mode::kStrict));
  // Keys are given as b, a and come back as a, b, because the map sorts them.
  ASSERT_FALSE(Decode(R"({"bindings":{"b":2,"a":1}})", full, Mode::kStrict));
  EXPECT_FALSE(absent.Bindings.has_value());
  EXPECT_TRUE(empty.Bindings.has_value() && empty.Bindings->empty());
  EXPECT_EQ(Encode(absent), R"({"bindings":null})");
  EXPECT_EQ(Encode(empty), R"({"bindings":{}})");
  EXPECT_EQ(Encode(full), R"({"bindings":{"a":1,"b":2}})");
  // Sharing one struct is fine here: an optional decodes into a local value first, so the failed
  // decode leaves Bindings unset.
  WithMap bad;
  EXPECT_TRUE(Decode(R"({"bindings":{"a":1.5}})", bad, Mode::kStrict));
  EXPECT_TRUE(Decode(R"({"bindings":[]})", bad, Mode::kStrict));
}

// The first text never closes its brackets and fails in Parse. The second is balanced, so it is
// well-formed JSON and is refused because a record needs an object. Both run the parser 60000
// levels deep, and the second also builds and destroys the full tree.
TEST(Json, DeepNestingIsRefusedWithoutCrashing) {
  std::string deep(60000, '[');
  Sample s;
  EXPECT_TRUE(Decode(deep, s, Mode::kStrict));
  deep += std::string(60000, ']');
  EXPECT_TRUE(Decode(deep, s, Mode::kStrict));
}

}  // namespace
}  // namespace base::json
