/*
 * Checks the judgement and the two text parsers on fixed input, without a network. Each scenario
 * starts from a network where everything answers, changes the fields it is about and runs Judge,
 * so a different result comes from that change. The other tests pin the edges of the address
 * ranges, the choice of a default route from kernel table text, and which dates are accepted.
 */
#include "nettest/report.h"

#include <gtest/gtest.h>

#include "nettest/probes.h"

namespace nettest {
namespace {

// A network where everything answers: the router's address is the one the internet sees.
Observations healthy() {
  // The detail strings stay empty, so the reasons checked below come from Judge's own wording.
  Observations s;
  s.RouterAddress = "203.0.113.7";
  s.RouterVia = "NAT-PMP";
  s.PublicAddress = "203.0.113.7:40000";
  s.UDP = Seen::kYes;
  s.QUIC = Seen::kYes;
  s.IPv6Address = Seen::kYes;
  s.IPv6Route = Seen::kYes;
  s.DNS = s.HTTPS = s.Clock = Seen::kYes;
  return s;
}

// "missing" equals none of the verdict values, so an absent provider fails the comparison.
std::string verdictOf(const Report& r, const std::string& provider) {
  for (const Verdict& v : r.Providers) {
    if (v.Provider == provider) return v.Value;
  }
  return "missing";
}

TEST(Judge, Scenarios) {
  struct Case {
    const char* name;
    std::function<void(Observations&)> change;
    std::vector<std::string> codes;
    // `tailscale` is expected of NetBird too, as Judge gives both the same verdict.
    std::string tailscale, cloudflare, ipv6;
    // A prefix is enough to tell most branches apart. The "no IPv6 route" case needs the sentence
    // up to its full stop, because the variant with the IPv6 hint goes on with a semicolon at that
    // place.
    std::string recommendation_starts;
  } cases[] = {
      {"plain NAT", [](Observations&) {}, {}, kWorks, kWorks, kMayWork, "Tailscale or NetBird"},
      {"carrier-grade NAT",
       [](Observations& s) { s.RouterAddress = "100.72.1.2"; },
       {kCGNAT},
       kWorks,
       kWorks,
       kMayWork,
       "Use Tailscale, NetBird or Cloudflare"},
      {"router's address private",
       [](Observations& s) { s.RouterAddress = "192.168.0.2"; },
       {kDoubleNAT},
       kWorks,
       kWorks,
       kMayWork,
       "Use Tailscale, NetBird or Cloudflare"},
      {"router's address differs from STUN's",
       [](Observations& s) { s.RouterAddress = "198.51.100.9"; },
       {kDoubleNAT},
       kWorks,
       kWorks,
       kMayWork,
       "Use Tailscale"},
      {"UDP blocked",
       [](Observations& s) {
         s.UDP = s.QUIC = Seen::kNo;
         // A STUN address cannot exist without an answer. With it empty, Judge skips the
         // comparison with the router's address.
         s.PublicAddress.clear();
       },
       {kUDPBlocked},
       kRelaysOnly,
       kWorks,
       kMayWork,
       "Use Cloudflare Tunnel"},
      {"only UDP 7844 blocked",
       [](Observations& s) { s.QUIC = Seen::kNo; },
       {kUDPBlocked},
       kWorks,
       kWorks,
       kMayWork,
       "Tailscale or NetBird"},
      {"no IPv6 route",
       [](Observations& s) { s.IPv6Route = Seen::kNo; },
       {kNoIPv6Route},
       kWorks,
       kWorks,
       kWillNotWork,
       "Tailscale or NetBird for your own devices, Cloudflare Tunnel for a public name."},
      {"no global IPv6 address",
       [](Observations& s) { s.IPv6Address = Seen::kNo; },
       {kNoIPv6Route},
       kWorks,
       kWorks,
       kWillNotWork,
       "Tailscale"},
      {"IPv6 echo not testable",
       [](Observations& s) { s.IPv6Route = Seen::kUnknown; },
       {},
       kWorks,
       kWorks,
       kMayWork,
       "Tailscale"},
      {"DNS down",
       [](Observations& s) {
         // With no names resolved, HTTPS and the clock stay untested. The verdict is still "will
         // not work", not "unknown", because blocker looks at definite failures before unknown
         // ones.
         s.DNS = Seen::kNo;
         s.HTTPS = s.Clock = Seen::kUnknown;
       },
       {kDNSUnavailable},
       kWillNotWork,
       kWillNotWork,
       kMayWork,
       "Give the NAS a working DNS"},
      {"HTTPS blocked",
       [](Observations& s) { s.HTTPS = Seen::kNo; },
       {kHTTPSUnavailable},
       kWillNotWork,
       kWillNotWork,
       kMayWork,
       "This network lets no HTTPS out"},
      {"clock skew",
       [](Observations& s) { s.Clock = Seen::kNo; },
       {kClockSkew},
       kWillNotWork,
       kWillNotWork,
       kMayWork,
       "Correct the NAS's clock"},
      {"nothing answered in time",
       [](Observations& s) { s = Observations{}; },
       {},
       kUnknownVerdict,
       kUnknownVerdict,
       kUnknownVerdict,
       "The test could not finish"},
  };
  for (const Case& c : cases) {
    Observations s = healthy();
    c.change(s);
    const Report r = Judge(s);
    // Compares whole lists, so an extra code or another order fails too.
    EXPECT_EQ(r.Codes, c.codes) << c.name;
    EXPECT_EQ(verdictOf(r, "tailscale"), c.tailscale) << c.name;
    EXPECT_EQ(verdictOf(r, "netbird"), c.tailscale) << c.name;
    EXPECT_EQ(verdictOf(r, "cloudflare"), c.cloudflare) << c.name;
    EXPECT_EQ(verdictOf(r, "ipv6"), c.ipv6) << c.name;
    // Searching backwards from position 0 can match only at the start: the result is 0 for a
    // prefix and npos otherwise.
    EXPECT_EQ(r.Recommendation.rfind(c.recommendation_starts, 0), 0u) << c.name << ": " << r.Recommendation;
    // All seven checks are present even when nothing answered.
    EXPECT_EQ(r.Checks.size(), 7u) << c.name;
    for (const Verdict& v : r.Providers) EXPECT_FALSE(v.Reason.empty()) << c.name << " " << v.Provider;
  }
}

TEST(Judge, IPv6MayWorkOnlyAfterAnOutsideCheck) {
  const Report r = Judge(healthy());
  // back() is the IPv6 verdict, which Judge appends last; a new provider added after it would
  // break this test.
  EXPECT_NE(r.Providers.back().Reason.find("check it from outside"), std::string::npos);
}

TEST(Addresses, SharedAndPrivateRanges) {
  EXPECT_TRUE(IsSharedAddress("100.64.0.0"));
  EXPECT_TRUE(IsSharedAddress("100.127.255.255:9"));
  EXPECT_FALSE(IsSharedAddress("100.128.0.1"));
  EXPECT_FALSE(IsSharedAddress("100.63.255.255"));
  EXPECT_TRUE(IsPrivateAddress("10.1.2.3"));
  EXPECT_TRUE(IsPrivateAddress("172.31.0.1"));
  EXPECT_FALSE(IsPrivateAddress("172.32.0.1"));
  EXPECT_TRUE(IsPrivateAddress("192.168.1.1"));
  EXPECT_FALSE(IsPrivateAddress("garbage"));
}

TEST(RouteTable, DefaultRoute) {
  // Has the all-zero destination of a default route but sits on lo, and must not be taken for one.
  const std::string reject =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 "
      "ffffffff 00000001 00000000 00200200       lo\n";
  // The prefix length is hexadecimal: 40 means 64 bits, a subnet's route.
  const std::string prefix =
      "2a000001000200000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 "
      "00000100 00000001 00000000 00000001       v0\n";
  // The next hop is 32 hex digits without colons, which the parser must shorten to fe80::1.
  const std::string via =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 "
      "00000400 00000001 00000000 00450003     eth0\n";
  // A default route without a next hop, as on a point-to-point link: valid, with an empty gateway.
  const std::string device =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 "
      "00000400 00000001 00000000 00000001     ppp0\n";
  // The usable row comes last, so the parser has to pass over the other two instead of stopping at
  // the first zero destination.
  base::Result<DefaultRoute> r = ParseDefaultRoute(prefix + reject + via);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Gateway, "fe80::1");
  EXPECT_EQ(r->Interface, "eth0");
  r = ParseDefaultRoute(device);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Gateway, "");
  EXPECT_EQ(r->Interface, "ppp0");
  EXPECT_FALSE(ParseDefaultRoute(prefix + reject).ok());
  EXPECT_FALSE(ParseDefaultRoute("garbage\n\n").ok());
}

TEST(HTTPDate, Parses) {
  base::Result<base::Time> t = ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(t.ok());
  // The seconds since 1970 for that moment in UTC; reading it in the local zone would shift the
  // number.
  EXPECT_EQ(t->UnixSeconds(), 784111777);
  // The older RFC 850 layout, here with trailing text, is an error, as is empty input.
  EXPECT_FALSE(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT x").ok());
  EXPECT_FALSE(ParseHTTPDate("").ok());
}

}  // namespace
}  // namespace nettest
