/*
 * Pins down how versions compare, which product names are accepted and how source errors match,
 * with fixed inputs and nothing shared between the tests.
 */
#include "binaries/source.h"

#include <gtest/gtest.h>

namespace binaries {
namespace {

TEST(Versions, StableVersionsAndTheirOrder) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9.9", 1},  // numbers, not text
      {"1.2.3", "1.2.3", 0},
      {"0.0.1", "0.1.0", -1},
      {"2026.8.2", "2026.10.0", -1},
  };
  for (const Case& c : cases) {
    base::Result<int> r = compare(c.a, c.b);
    ASSERT_TRUE(r.ok()) << c.a;
    EXPECT_EQ(*r, c.want) << c.a << " " << c.b;
  }
  // The bad text stands beside a valid version, so the error can come from it alone. A leading
  // zero is refused in the first part as well as in a later one.
  for (const char* bad : {"1.2", "1.02.3", "v1.2.3", "1.2.3-rc1", "", "1..2", "01.2.3"}) {
    EXPECT_FALSE(stableVersion(bad)) << bad;
    EXPECT_EQ(compare(bad, "1.2.3").error(), ErrInvalidStableVersion) << bad;
  }
  // Twenty nines are about 1.0e20, above the unsigned 64-bit maximum of about 1.8e19. The text is
  // well formed, so its error must differ from the one for a malformed version.
  EXPECT_TRUE(compare("99999999999999999999.0.0", "1.0.0").error());  // beyond 64 bits
  EXPECT_FALSE(compare("99999999999999999999.0.0", "1.0.0").error() == ErrInvalidStableVersion);
}

TEST(Products, NamesAndPrograms) {
  // The result is an error value, so false means the product is accepted.
  EXPECT_FALSE(validProduct("tailscale"));
  EXPECT_FALSE(validProduct("netbird"));
  EXPECT_FALSE(validProduct("cloudflared"));
  EXPECT_EQ(validProduct("cloudflare"), ErrUnknownBinary);
  EXPECT_EQ(programsOf("tailscale"), (std::vector<std::string>{"tailscale", "tailscaled"}));
  EXPECT_TRUE(programsOf("x").empty());
}

TEST(SourceErrors, MatchByCodeAndKeepTheRetryTime) {
  const base::Time at = base::Time::FromUnix(1700000000, 0);
  const base::Error limited = MakeSourceError("github_rate_limited", at);
  EXPECT_EQ(limited.message(), "release feed: github_rate_limited");
  // Wrapped in another error and built with a different time, the error still matches: the code
  // alone decides.
  EXPECT_TRUE(base::Is(base::Errorf("check: {}", limited), MakeSourceError("github_rate_limited", {})));
  EXPECT_FALSE(base::Is(limited, MakeSourceError("github_refused", {})));
  const SourceError* node = base::As<SourceError>(limited);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->RetryAt(), at);
}

}  // namespace
}  // namespace binaries
