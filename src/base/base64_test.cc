#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  for (const std::string& raw : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                                std::string("\xff\x00\x80\x7f", 4)}) {
    const std::string text = EncodeBase64(raw);
    if (raw.empty()) {
      EXPECT_FALSE(DecodeBase64(text));
      continue;
    }
    EXPECT_EQ(DecodeBase64(text), raw) << text;
    EXPECT_EQ(DecodeBase64Strict(text), raw) << text;
  }
}

TEST(Base64, Refusals) {
  struct Case {
    const char* text;
    bool lenient;  // DecodeBase64 accepts it
  };
  const Case cases[] = {
      {"YQ==", true},    // the canonical spelling of "a"
      {"YR==", true},    // "a" with stray bits in the last character
      {"YWI=", true},
      {"YWJ=", true},    // "ab" with stray bits
      {"YQ", false},     // padding missing
      {"YQ=", false},    // length not a multiple of four
      {"Y===", false},
      {"YQ=a", false},   // data after padding
      {"Y=Q=", false},
      {"YW I", false},   // a blank
      {"YW-_", false},   // the URL alphabet
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeBase64(c.text).has_value(), c.lenient) << c.text;
    const bool canonical = c.lenient && EncodeBase64(*DecodeBase64(c.text)) == c.text;
    EXPECT_EQ(DecodeBase64Strict(c.text).has_value(), canonical) << c.text;
  }
  EXPECT_FALSE(DecodeBase64Strict("YR=="));
  EXPECT_FALSE(DecodeBase64Strict("YWJ="));
}

}  // namespace
}  // namespace base
