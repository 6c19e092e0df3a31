/*
 * Checks the IPv6 inspection without touching the real system. Table lines built by Line go
 * through ParseAddresses directly or through NativeSource with its two hooks replaced. FixedSource
 * and FixedPorts feed Provider lists that no parser has filtered, so Inspect's own checks,
 * reasons, order and URLs are tested separately.
 */
#include "ipv6/inspect.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace ipv6 {
namespace {

// One line of the kernel's table.
std::string Line(const std::string& hex, const std::string& flags, const std::string& name = "eth0",
                 const std::string& scope = "00", const std::string& prefix = "40") {
  // The fields are address, interface index, prefix length, scope, flags and name, with the
  // numbers in hex: the default prefix "40" means 64.
  return hex + " 02 " + prefix + " " + scope + " " + flags + " " + name + "\n";
}

const std::string kGlobal = "2a000001000200000000000000000005";  // 2a00:1:2::5

using base::Result;

// Returns its list as given, private and duplicate addresses included, so that what is missing
// from a Status was removed by Inspect.
class FixedSource : public Source {
 public:
  explicit FixedSource(std::vector<Address> a) : addresses(std::move(a)) {}
  base::Result<std::vector<Address>> Addresses(const base::Context&) override { return addresses; }
  std::vector<Address> addresses;
};

// Returns its list unchecked, so invalid and repeated ports reach Inspect.
class FixedPorts : public PortSource {
 public:
  explicit FixedPorts(std::vector<Port> p) : ports(std::move(p)) {}
  base::Result<std::vector<Port>> Ports(const base::Context&) override { return ports; }
  std::vector<Port> ports;
};

const base::Context kBg = base::Context::Background();

TEST(ParseAddresses, KeepsOnlyStableGlobalPublicAddresses) {
  struct Case {
    std::string line;
    bool kept;
  } cases[] = {
      {Line(kGlobal, "80"), true},                                     // permanent
      {Line(kGlobal, "00"), true},
      {Line(kGlobal, "01"), false},                                    // temporary
      {Line(kGlobal, "20"), false},                                    // deprecated
      {Line(kGlobal, "40"), false},                                    // tentative
      {Line(kGlobal, "04"), false},                                    // optimistic
      {Line(kGlobal, "08"), false},                                    // DAD failed
      {Line(kGlobal, "80", "eth0", "20"), false},                      // link scope
      {Line("fe800000000000000000000000000001", "80", "eth0", "20"), false},
      {Line("fd000000000000000000000000000001", "80"), false},         // unique local
      {Line("20010db8000000000000000000000001", "80"), false},         // documentation
      {Line("20020000000000000000000000000001", "80"), false},         // 6to4
      {Line("20010000000000000000000000000001", "80"), false},         // 2001::/23
      {Line("20010200000000000000000000000001", "80"), true},          // just outside 2001::/23
      {Line("3fff0000000000000000000000000001", "80"), false},         // 3fff::/20
      {Line("3fff1000000000000000000000000001", "80"), true},
      {Line("00000000000000000000000000000001", "80", "lo"), false},
  };
  for (const Case& c : cases) {
    Result<std::vector<Address>> r = ParseAddresses(c.line);
    // A filtered line is still well formed: the parse succeeds and the address is merely absent.
    ASSERT_TRUE(r.ok()) << c.line;
    EXPECT_EQ(r->size(), c.kept ? 1u : 0u) << c.line;
  }
  Result<std::vector<Address>> r = ParseAddresses(Line(kGlobal, "80", "eth0", "00", "40"));
  EXPECT_EQ((*r)[0].IP, "2a00:1:2::5");
  // Hex 40 in the table is 4 * 16 = 64.
  EXPECT_EQ((*r)[0].PrefixBits, 64);
}

// Each case breaks one rule or more. The address ending in "g" fails at its last byte, where "0g"
// is not read to its end; "-1" fails because the flags are read as unsigned; the name
// "sixteen-chars-xx" is one character over the limit of 15. In the last case a good line comes
// first and must not be returned.
TEST(ParseAddresses, AnyMalformedLineFailsTheTable) {
  for (const std::string& bad : std::vector<std::string>{
           kGlobal + " 02 40 00 80\n",                        // five fields
           kGlobal + " 02 40 00 80 eth0 x\n",                 // seven
           "2a00 02 40 00 80 eth0\n",                         // short address
           "2a00000100020000000000000000000g 02 40 00 80 eth0\n",
           kGlobal + " 00 40 00 80 eth0\n",                   // index 0
           kGlobal + " 02 81 00 80 eth0\n",                   // prefix 129
           kGlobal + " 02 40 100 80 eth0\n",                  // scope above 255
           kGlobal + " 02 40 00 -1 eth0\n",
           kGlobal + " 02 40 00 80 sixteen-chars-xx\n",
           kGlobal + " 02 40 00 80 eth0\n" + std::string(70000, 'x') + "\n",
       }) {
    Result<std::vector<Address>> r = ParseAddresses(bad);
    ASSERT_FALSE(r.ok()) << bad.substr(0, 80);
    EXPECT_EQ(r.error().message(), "invalid IPv6 address inventory");
  }
  // Empty and blank-only lines have no fields and are skipped, so they do not count as malformed.
  EXPECT_TRUE(ParseAddresses("\n  \n" + Line(kGlobal, "80")).ok());
}

// Covers the three states an interface can have in the map: eth0 is usable, eth1 is listed as
// false and "gone" is not listed. All three addresses are public and stable, so only the interface
// decides.
TEST(NativeSource, KeepsAddressesOnUsableInterfacesOnly) {
  NativeSource src;
  src.Read = [] {
    return Result<std::string>(Line(kGlobal, "80", "eth0") + Line("2a000001000200000000000000000006", "80", "eth1") +
                               Line("2a000001000200000000000000000007", "80", "gone"));
  };
  src.UpInterfaces = [] { return Result<std::map<std::string, bool>>(std::map<std::string, bool>{{"eth0", true}, {"eth1", false}}); };
  Result<std::vector<Address>> r = src.Addresses(kBg);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Interface, "eth0");

  // The line lacks its name, so parsing fails. Inspect reports any error of the source under the
  // one reason and does not pass on the parser's message.
  src.Read = [] { return Result<std::string>(kGlobal + " 02 40 00 80\n"); };
  FixedPorts ports({{443, "https"}});
  Provider p{&src, &ports, nullptr};
  EXPECT_EQ(p.Inspect(kBg).Reason, "addresses_unavailable");
}

Address A(const std::string& text, const std::string& iface = "eth0", int prefix = 64) {
  std::array<uint8_t, 16> raw{};
  // inet_pton returns 1 only for valid text. EXPECT is used because ASSERT cannot leave a function
  // that returns a value.
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), raw.data()), 1);
  return Address::From(raw, iface, prefix);
}

TEST(Inspect, ReasonsInTheirOrder) {
  FixedPorts ports({{443, "https"}});
  // Link-local, unique local and documentation addresses: the source succeeds with three entries,
  // yet none survives Inspect's filter.
  FixedSource none(std::vector<Address>{A("fe80::1"), A("fd00::1"), A("2001:db8::1")});
  EXPECT_EQ(Provider({&none, &ports, nullptr}).Inspect(kBg).Reason, "no_global_address");

  FixedSource good(std::vector<Address>{A("2a00:1:2::5")});
  // A missing port source is reported only after a public address was found, which is why `good`
  // is needed here.
  EXPECT_EQ(Provider({&good, nullptr, nullptr}).Inspect(kBg).Reason, "ports_unavailable");
  FixedPorts empty({});
  EXPECT_EQ(Provider({&good, &empty, nullptr}).Inspect(kBg).Reason, "no_ports");
  // The number is below the range, then above it, then valid with a scheme that is not accepted.
  // The valid 443 beside it does not save the list.
  for (const Port& bad : {Port{0, "http"}, Port{70000, "http"}, Port{21, "ftp"}}) {
    FixedPorts invalid({{443, "https"}, bad});
    const Status s = Provider({&good, &invalid, nullptr}).Inspect(kBg);
    EXPECT_EQ(s.Reason, "invalid_ports");
    // The address stays in the Status, as the addresses are settled before the ports are looked
    // at.
    EXPECT_EQ(s.Addresses.size(), 1u);
    EXPECT_TRUE(s.Endpoints.empty());
  }
  auto [ctx, cancel] = base::WithCancel(kBg);
  // Cancelled before Inspect starts, so the reason must be the cancellation although both sources
  // would deliver.
  cancel.Cancel();
  EXPECT_EQ(Provider({&good, &ports, nullptr}).Inspect(ctx).Reason, "cancelled");
}

TEST(Inspect, EndpointsSortedAddressesOutermost) {
  // Four addresses, out of order and with one repeated. The same address on eth0 and eth1 counts
  // as two, because equality includes the interface.
  FixedSource src(std::vector<Address>{A("2a00:1:2::6", "eth1"), A("2a00:1:2::5", "eth1"), A("2a00:1:2::5", "eth0"),
                                       A("2a00:1:2::5", "eth0")});
  FixedPorts ports({{443, "https"}, {80, "http"}, {22, "tcp"}, {80, "http"}});
  base::Time fixed = base::Time::FromUnix(1700000000, 5);
  // Always returns the time set in it, so CheckedAt can be compared exactly.
  struct FixedClock : base::Clock {
    base::Time t;
    base::Time Now() const override { return t; }
  } clock;
  clock.t = fixed;
  const Status s = Provider({&src, &ports, &clock}).Inspect(kBg);
  EXPECT_EQ(s.State, kAvailable);
  EXPECT_EQ(s.Reason, "external_unverified");
  // Sorting puts ::5 on eth0 first, then ::5 on eth1, then ::6, so the address decides before the
  // interface.
  ASSERT_EQ(s.Addresses.size(), 3u);
  EXPECT_EQ(s.Addresses[0].Interface, "eth0");
  EXPECT_EQ(s.Addresses[1].Interface, "eth1");
  EXPECT_EQ(s.Addresses[2].IP, "2a00:1:2::6");
  // Three addresses times three distinct ports, the second 80 having been dropped. The first three
  // endpoints all belong to the first address, with ports 22, 80 and 443.
  ASSERT_EQ(s.Endpoints.size(), 9u);
  EXPECT_EQ(s.Endpoints[0].URL, "[2a00:1:2::5]:22");
  EXPECT_EQ(s.Endpoints[1].URL, "http://[2a00:1:2::5]:80/");
  EXPECT_EQ(s.Endpoints[2].URL, "https://[2a00:1:2::5]:443/");
  EXPECT_EQ(s.Endpoints[2].Reachability, "not_checked");
  // Default values are still written: empty lists appear as [] and the unset time as year 1, so a
  // reader finds all five keys.
  EXPECT_EQ(json::Encode(Status{}),
            R"({"state":"","reason":"","addresses":[],"endpoints":[],"checkedAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(s.CheckedAt, fixed);
}

}  // namespace
}  // namespace ipv6
