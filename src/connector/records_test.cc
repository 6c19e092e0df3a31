/*
 * Pins down the JSON form of the connector's records and the helpers that read them. Most tests
 * fill a record, encode it and compare the text, because which keys appear, and in what order, is
 * part of the contract; others decode that text again and compare whole records. The last tests
 * cover provider names, the list of providers being disconnected and how coded errors match. The
 * tests share no state.
 */
#include "connector/records.h"

#include <gtest/gtest.h>

#include "connector/errors.h"

namespace connector {
namespace {

TEST(Records, ZeroStatusWritesExactlyTheAlwaysKeys) {
  // The whole string is compared, so adding, renaming or reordering a key that is always written
  // fails here. Times that were never set are written as year 1, not left out.
  EXPECT_EQ(json::Encode(Status{}),
            R"({"startedAt":"0001-01-01T00:00:00Z","deadline":"0001-01-01T00:00:00Z","networkReady":false,)"
            R"("funnelRequested":false,"loggedIn":false,"funnel":false,"provider":"","state":"",)"
            R"("simulation":false,"shareUrl":"","externalVerified":false,"shareAcceptance":"","hostname":"","saved":false})");
}

TEST(Records, ForgotIsWrittenWithBothListsOnlyAfterAForget) {
  Status s;
  EXPECT_EQ(json::Encode(s).find("forgot"), std::string::npos);
  // The second list is empty on purpose: once Forgot is set, it must still appear as [], not
  // vanish.
  s.Forgot = Forgot{{"settings"}, {}};
  EXPECT_NE(json::Encode(s).find(R"("forgot":{"removed":["settings"],"listedElsewhere":[]})"), std::string::npos);
  Status back;
  // Decode returns an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(json::Decode(json::Encode(s), back, json::Mode::kStrict));
  EXPECT_EQ(back, s);
}

TEST(Records, PeersOnlineIsWrittenWhenKnownEvenAsZero) {
  Status s;
  EXPECT_EQ(json::Encode(s).find("peersOnline"), std::string::npos);
  // Zero is a known count here, different from the unset value, which writes no key.
  s.PeersOnline = 0;
  EXPECT_NE(json::Encode(s).find(R"("peersOnline":0)"), std::string::npos);
}

TEST(Records, GenerationNeverAppearsAndIsIgnoredWhenRead) {
  Status s;
  s.Generation = 7;
  // Leaving out the first letter catches both "Generation" and "generation".
  EXPECT_EQ(json::Encode(s).find("eneration"), std::string::npos);
  Status back;
  ASSERT_FALSE(json::Decode(R"({"generation":9,"state":"connected"})", back, json::Mode::kLenient));
  // The 9 in the input is dropped, while the known key beside it is still read.
  EXPECT_EQ(back.Generation, 0u);
  EXPECT_EQ(back.State, "connected");
}

TEST(Records, StatusRoundTrips) {
  Status s;
  s.Provider = kProviderMultiple;
  s.State = kStateConnecting;
  s.StartedAt = base::Time::FromUnix(1700000000, 250000000);
  // The largest 64-bit unsigned value; a detour through a double would round it and break the
  // comparison.
  s.AttemptID = 18446744073709551615u;
  s.PeersOnline = 3;
  Status inner;
  inner.Provider = "ipv6";
  inner.State = kStateConnected;
  inner.Mappings = {PortMapping{5001, "https", 5001}};
  inner.Endpoints = {Endpoint{"https://[2001:db8::1]:5001", true, 5001}};
  // A Status nested in a Status checks that the record encodes and decodes recursively.
  s.Connections = {inner};
  Status back;
  ASSERT_FALSE(json::Decode(json::Encode(s), back, json::Mode::kStrict));
  EXPECT_EQ(back, s);
}

TEST(Records, RequestWithOnlyAProviderKeepsTokenAndHostname) {
  Request r;
  r.Provider = "ipv6";
  EXPECT_EQ(json::Encode(r), R"({"provider":"ipv6","token":"","hostname":""})");
}

TEST(Records, CheckResultOmitsEmptyKeys) {
  CheckResult c;
  c.Provider = "tailscale";
  c.State = kCheckNotChecked;
  EXPECT_EQ(json::Encode(c), R"({"provider":"tailscale","state":"not-checked","externalVerified":false})");
}

TEST(Records, StoppingNamesTheProvidersADisconnectStillCovers) {
  Status combined;
  combined.Provider = kProviderMultiple;
  EXPECT_FALSE(combined.Stopping());
  Status a, b, c;
  a.Provider = "cloudflare";
  a.State = kStateDisconnecting;
  b.Provider = "tailscale";
  b.State = kStateConnected;
  c.Provider = "netbird";
  c.State = kStateDisconnecting;
  combined.Connections = {a, b, c};
  // The connected entry in the middle is skipped, and the others keep their order.
  EXPECT_EQ(stopping(combined), (std::vector<std::string>{"cloudflare", "netbird"}));
  EXPECT_TRUE(combined.Stopping());

  Status single;
  single.Provider = "ipv6";
  single.State = kStateDisconnecting;
  EXPECT_EQ(stopping(single), std::vector<std::string>{"ipv6"});
  single.Connections = {b};
  EXPECT_EQ(stopping(single), std::vector<std::string>{"ipv6"});  // its own state counts when no entry does
}

TEST(Records, CheckableIsExactlyTheFourProviders) {
  for (const char* yes : {"ipv6", "netbird", "tailscale", "cloudflare"}) EXPECT_TRUE(Checkable(yes)) << yes;
  // The near misses show that the match is exact: case counts, and so does a trailing blank.
  for (const char* no : {"multiple", "", "fake", "IPv6", "tailscale "}) EXPECT_FALSE(Checkable(no)) << no;
}

TEST(Records, PackageCodedErrorsMatchByCode) {
  EXPECT_TRUE(base::Is(Coded("connect_busy", "other words"), ErrConnectBusy));
  EXPECT_FALSE(base::Is(ErrDisconnectBusy, ErrConnectBusy));
  // The code is still found after the error has been wrapped in a longer message.
  EXPECT_EQ(ErrorCode(base::Errorf("connect: {}", ErrBinaryRequired)), "binary_required");
  EXPECT_EQ(ErrCheckTimeout.message(), "the connection check did not answer in time");
}

}  // namespace
}  // namespace connector
