/*
 * Drives Selection through connecting, switching, port replacement, disconnecting, restoring and
 * forgetting, with fake runtimes that record their calls and a real IPv6Runtime on fixed
 * addresses. Each test gets its own temporary directory, and provider.json in it is the state that
 * outlives a Selection, so tests either compare its exact bytes or write it by hand before a
 * restore. The recorded calls prove order, such as the old provider being disabled before the new
 * one starts. Port tests change the shared FakePorts between steps: its resolved list is what can
 * be served now, and its known list is which services still exist.
 */
#include "provider/selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "connector/private_file.h"
#include "provider/errors.h"
#include "provider/fakes_test.h"
#include "provider/ipv6_runtime.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace provider {
namespace {

using namespace testing_fakes;
const base::Context kBg = base::Context::Background();

connector::Request Req(const std::string& provider) {
  connector::Request r;
  r.Provider = provider;
  return r;
}

// Members are built in the order they are declared, whatever the initializer list says. The
// directory and addresses must therefore stay above ipv6, and the runtimes above sel, which is
// handed their addresses and must be destroyed before them.
class SelectionTest : public ::testing::Test {
 protected:
  SelectionTest() : ipv6(dir.path(), &addresses), sel(dir.path(), {&cloudflare, &tailscale, &ipv6, &netbird}) {
    ports.resolved = {Port("dsm-http", 5000, "http"), Port("dsm-https", 5001, "https")};
    ports.known = ports.resolved;
  }
  std::string File() const { return testing_support::ReadFile(dir.path() + "/provider.json"); }
  // The assertion returns only from this helper, so a failed write marks the test as failed but
  // the caller still runs on.
  void WriteFile(const std::string& content) {
    ASSERT_FALSE(connector::WritePrivate(dir.path() + "/provider.json", content));
  }

  testing_support::TempDir dir;
  FixedAddresses addresses{{"2a00:1:2::5"}};
  FakeRuntime cloudflare{kCloudflare};
  FakeTailscale tailscale;
  IPv6Runtime ipv6;
  FakeRuntime netbird{kNetBird};
  FakePorts ports;
  Selection sel;
};

// Each request sets one field that its provider does not take, and the last names a provider that
// does not exist. Exposure is confirmed and a port source is set, so neither of those missing can
// be the reason for the refusal.
TEST_F(SelectionTest, FieldsOfAnotherProviderAreRefused) {
  sel.SetPortSource(&ports);
  std::vector<connector::Request> bad;
  auto add = [&](const std::string& provider, auto change) {
    connector::Request r = Req(provider);
    r.ConfirmExposure = true;
    change(r);
    bad.push_back(r);
  };
  add(kTailscale, [](auto& r) { r.Subdomain = "nas"; });
  add(kCloudflare, [](auto& r) { r.LoginServer = "https://hs.example"; });
  add(kCloudflare, [](auto& r) { r.ServiceIDs = std::vector<std::string>{}; });  // present, even empty
  add(kNetBird, [](auto& r) { r.LoginOrigin = "https://x"; });
  add(kIPv6, [](auto& r) { r.ManagementURL = "https://m"; });
  add("fake", [](auto&) {});
  for (const auto& r : bad) {
    const auto result = sel.Connect(kBg, r);
    EXPECT_TRUE(base::Is(result.error, ErrUnavailable)) << json::Encode(r);
  }
  // A refused request must leave no trace on disk, or the next restore would pick up a choice that
  // was never accepted.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/provider.json"));
}

// Cloudflare, IPv6 and Tailscale with Funnel need the confirmation, while plain Tailscale and
// NetBird connect without it. For Tailscale the rule thus depends on the request and not on the
// provider alone.
TEST_F(SelectionTest, ExposureConfirmation) {
  EXPECT_EQ(sel.Connect(kBg, Req(kCloudflare)).error.message(), "administrator exposure confirmation required");
  // IPv6 is refused without a port source as well, so one is set here to make the confirmation the
  // only thing lacking.
  sel.SetPortSource(&ports);
  EXPECT_EQ(sel.Connect(kBg, Req(kIPv6)).error.message(), "administrator exposure confirmation required");
  connector::Request funnel = Req(kTailscale);
  funnel.Funnel = true;
  EXPECT_EQ(sel.Connect(kBg, funnel).error.message(), "administrator exposure confirmation required");
  EXPECT_FALSE(sel.Connect(kBg, Req(kTailscale)).error);
  EXPECT_FALSE(sel.Connect(kBg, Req(kNetBird)).error);
}

TEST_F(SelectionTest, IPv6NeedsAPortSource) {
  connector::Request r = Req(kIPv6);
  r.ConfirmExposure = true;
  EXPECT_TRUE(base::Is(sel.Connect(kBg, r).error, ErrUnavailable));
}

// The token has to reach the runtime but not the disk: the fake sees it in its start request,
// while the saved settings hold only the mode and the confirmation.
TEST_F(SelectionTest, SuccessfulConnectPersistsEnabledWithoutToken) {
  connector::Request r = Req(kCloudflare);
  r.ConfirmExposure = true;
  r.Token = "secret-token";
  r.Mode = "token";
  const auto result = sel.Connect(kBg, r);
  ASSERT_FALSE(result.error);
  EXPECT_EQ(cloudflare.started.Token, "secret-token");
  EXPECT_EQ(File(), R"({"provider":"cloudflare","enabled":true,"settings":{"mode":"token","confirmExposure":true},"portBindings":null})");
  EXPECT_EQ(result.status.State, connector::kStateConnected);
  EXPECT_EQ(result.status.Generation, 1u);
  // The epoch joins provider, enabled flag and generation, so this first connect turns
  // cloudflare:false:0 into cloudflare:true:1.
  EXPECT_EQ(sel.PortEpoch(), "cloudflare:true:1");
}

// A start that fails is followed by a disable, and the file keeps the new provider's name with
// enabled set to false. A restart then finds the choice but does not bring it up by itself.
TEST_F(SelectionTest, FailedStartLeavesTheProviderDisabledAndFailed) {
  netbird.start_error = base::NewError("netbird did not come up");
  const auto result = sel.Connect(kBg, Req(kNetBird));
  // The runtime's own error must come back unchanged, not wrapped or replaced by the result of the
  // cleanup.
  EXPECT_EQ(result.error, netbird.start_error);
  EXPECT_EQ(result.status.State, connector::kStateFailed);
  EXPECT_EQ(result.status.ShareURL, "");
  EXPECT_EQ(netbird.calls, (std::vector<std::string>{"accept 0", "start", "disable"}));
  EXPECT_EQ(File(), R"({"provider":"netbird","enabled":false,"settings":{},"portBindings":null})");
}

TEST_F(SelectionTest, SwitchingProvidersDisablesTheOldOneFirst) {
  connector::Request cf = Req(kCloudflare);
  cf.ConfirmExposure = true;
  ASSERT_FALSE(sel.Connect(kBg, cf).error);
  ASSERT_FALSE(sel.Connect(kBg, Req(kNetBird)).error);
  // The fresh selection names cloudflare, so its runtime is disabled before the first start too.
  EXPECT_EQ(cloudflare.calls, (std::vector<std::string>{"accept 0", "disable", "start", "disable"}));
  // The error is set only now, after NetBird has connected, so it strikes when the switch back to
  // Cloudflare tries to disable NetBird. The switch must end there, with the file still naming
  // NetBird.
  netbird.disable_error = base::NewError("stuck");
  ASSERT_FALSE(netbird.calls.empty());
  const auto result = sel.Connect(kBg, cf);
  EXPECT_EQ(result.error.message(), "stuck");
  EXPECT_EQ(result.status.State, connector::kStateFailed);
  // The old choice was written as not enabled before its runtime was asked to stop.
  EXPECT_EQ(File(), R"({"provider":"netbird","enabled":false,"settings":{},"portBindings":null})");
}

// The recorded calls show how far each refusal let the connect go. The validator and the first
// preflight fail before the runtime is given anything, while the settings preflight and the file
// write fail after it has accepted the settings. None of them reaches start.
TEST_F(SelectionTest, RefusalsBeforeTheStartStartNothingAndKeepTheFile) {
  const base::Error refused = base::NewError("refused");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    base::Error want;
    std::vector<std::string> calls;
  } cases[] = {
      {"validator", [&] { netbird.validate_error = refused; }, refused, {}},
      {"preflight", [&] { netbird.preflight_error = refused; }, refused, {}},
      {"settings preflight", [&] { netbird.settings_preflight_error = refused; }, refused,
       {"accept 0"}},
      {"settings write",
       [&] { std::filesystem::create_directory(dir.path() + "/provider.json"); },
       ErrSettingsUnavailable,
       {"accept 0"}},
  };
  // Every case begins without a file, with a reset fake and with a new Selection, so no generation
  // or error carries over. The fake is assigned in place, which keeps its address valid for the
  // fixture's own Selection too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() + "/provider.json");
    netbird = FakeRuntime(kNetBird);
    // This must follow the reset above, which would otherwise wipe the error that the case has
    // just planted.
    c.arrange();
    Selection fresh(dir.path(), {&cloudflare, &tailscale, &ipv6, &netbird});
    const auto result = fresh.Connect(kBg, Req(kNetBird));
    EXPECT_EQ(result.error, c.want);
    EXPECT_EQ(netbird.calls, c.calls);
    EXPECT_TRUE(cloudflare.calls.empty());  // the old choice was not touched either
    EXPECT_NE(fresh.Status().State, connector::kStateConnected);
    // In the write case a directory stands at that path on purpose, to make the write fail, so its
    // existence proves nothing there.
    if (c.want != ErrSettingsUnavailable) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() + "/provider.json"));
    }
  }
}

// While Tailscale waits for a login, repeating the same request must not restart it, since the
// user may be in the middle of that login. A request with a key or with another login server is a
// new attempt and does start again.
TEST_F(SelectionTest, PendingTailscaleAttemptIsReused) {
  tailscale.start_state = connector::kStateNeedsLogin;
  ASSERT_FALSE(sel.Connect(kBg, Req(kTailscale)).error);
  const size_t before = tailscale.calls.size();
  const auto again = sel.Connect(kBg, Req(kTailscale));
  EXPECT_FALSE(again.error);
  EXPECT_EQ(tailscale.calls.size(), before);  // neither disabled nor restarted
  EXPECT_EQ(again.status.State, connector::kStateNeedsLogin);

  connector::Request keyed = Req(kTailscale);
  keyed.Token = "tskey-auth";
  ASSERT_FALSE(sel.Connect(kBg, keyed).error);
  EXPECT_EQ(tailscale.calls.back(), "start");
  // Cleared so that the start checked below can only come from the request with the changed login
  // server.
  tailscale.calls.clear();
  connector::Request changed = Req(kTailscale);
  changed.LoginServer = "https://headscale.example";
  ASSERT_FALSE(sel.Connect(kBg, changed).error);
  EXPECT_EQ(tailscale.calls.back(), "start");
}

// Each text has a single defect: an unknown member, data after the object, a token among the
// settings, an unknown provider, a flag of the wrong kind, or no provider. All of them must give
// the same error and a failed state, with no fallback to defaults.
TEST_F(SelectionTest, StrictSelectionFile) {
  for (const std::string& bad : {
           std::string(R"({"provider":"cloudflare","enabled":false,"portBindings":null,"extra":1})"),
           std::string(R"({"provider":"cloudflare","enabled":false,"portBindings":null}{})"),
           std::string(R"({"provider":"cloudflare","enabled":true,"settings":{"token":"t"},"portBindings":null})"),
           std::string(R"({"provider":"fake","enabled":false,"portBindings":null})"),
           std::string(R"({"provider":"cloudflare","enabled":"yes","portBindings":null})"),
           std::string(R"({"enabled":false,"portBindings":null})"),  // no provider: not the default
       }) {
    WriteFile(bad);
    Selection fresh(dir.path(), {&cloudflare, &tailscale, &ipv6, &netbird});
    EXPECT_EQ(fresh.Restore(kBg), ErrInvalidSettings) << bad;
    EXPECT_EQ(fresh.Status().State, connector::kStateFailed);
  }
  // A missing file is different from a bad one: it is the normal first run, so the restore
  // succeeds and the state is disconnected.
  std::filesystem::remove(dir.path() + "/provider.json");
  Selection fresh(dir.path(), {&cloudflare});
  EXPECT_FALSE(fresh.Restore(kBg));
  EXPECT_EQ(fresh.Status().State, connector::kStateDisconnected);
}

// Restoring a disabled choice fills the status from the file alone, without asking a runtime or a
// port source. The file lists no service ids in its settings; the one shown comes from the key of
// the port binding.
TEST_F(SelectionTest, DisabledSelectionShowsItsSavedSettings) {
  WriteFile(R"({"provider":"cloudflare","enabled":false,"settings":{"hostname":"nas.example.com","mappings":[{"localPort":5000,"protocol":"http","publicPort":5000}],"funnel":true},"portBindings":{"dsm-http":5000}})");
  ASSERT_FALSE(sel.Restore(kBg));
  const connector::Status s = sel.Status();
  EXPECT_EQ(s.Hostname, "nas.example.com");
  EXPECT_EQ(s.Mappings.size(), 1u);
  EXPECT_TRUE(s.FunnelRequested);
  EXPECT_EQ(s.ServiceIDs, std::vector<std::string>{"dsm-http"});
  EXPECT_TRUE(cloudflare.calls.empty());  // nothing enabled, nothing restored
}

// Bindings are keyed by service id and mappings by local port. The request maps local port 5000 to
// 443, port 5000 belongs to dsm-http, and so the saved binding is dsm-http to 443. Later mappings
// are worked out again from the bindings and the ports resolved at that time.
TEST_F(SelectionTest, TailscaleBindingsFollowThePortPlan) {
  sel.SetPortSource(&ports);
  connector::Request r = Req(kTailscale);
  r.Mappings = {{5000, "http", 443}, {5001, "https", 8443}};
  ASSERT_FALSE(sel.Connect(kBg, r).error);
  EXPECT_EQ(sel.saved().PortBindings, (Bindings{{"dsm-http", 443}, {"dsm-https", 8443}}));
  EXPECT_EQ(tailscale.accepted, r.Mappings);

  // Only the resolved list shrinks here. The known list still has dsm-https, so that service is
  // merely not served now rather than deleted.
  ports.resolved = {Port("dsm-http", 5000, "http")};
  ASSERT_FALSE(sel.ReplacePorts(kBg, ports.resolved));
  EXPECT_EQ(tailscale.replaced, (std::vector<PortMapping>{{5000, "http", 443}}));
  EXPECT_EQ(sel.saved().Settings->Mappings, tailscale.replaced);

  // The list passed in no longer equals what the port source resolves, as its public port is 80.
  // It is refused as stale, and the mappings applied before stay saved.
  ResolvedPort moved = Port("dsm-http", 5000, "http");
  moved.Mapping.PublicPort = 80;
  EXPECT_EQ(sel.ReplacePorts(kBg, {moved}).message(), "resolved ports changed before application");
  EXPECT_EQ(sel.saved().Settings->Mappings, tailscale.replaced);

  // A deleted custom service is dropped from the bindings at the next application.
  ports.known = {Port("dsm-http", 5000, "http")};
  ASSERT_FALSE(sel.ReplacePorts(kBg, ports.resolved));
  EXPECT_EQ(sel.saved().PortBindings, (Bindings{{"dsm-http", 443}}));

  // A disconnect leaves the disabled runtime the mappings of the services that still exist.
  ports.known = {Port("dsm-http", 5000, "http"), Port("dsm-https", 5001, "https")};
  ASSERT_FALSE(sel.Disconnect().error);
  // The https service is known again, but its binding was dropped in the step before and does not
  // come back by itself. One mapping is left to keep, 5000 to 443.
  EXPECT_EQ(tailscale.calls.back(), "keep 1");
  EXPECT_EQ(tailscale.kept, (std::vector<PortMapping>{{5000, "http", 443}}));
}

// Serve publishes web services only: a bound service that turns into plain TCP drops out of
// Tailscale's plan while the others stay served, and comes back when it is a web service again.
TEST_F(SelectionTest, ATailscaleServiceTurnedIntoTCPLeavesOnlyItsOwnPlace) {
  sel.SetPortSource(&ports);
  connector::Request r = Req(kTailscale);
  r.Mappings = {{5000, "http", 443}, {5001, "https", 8443}};
  ASSERT_FALSE(sel.Connect(kBg, r).error);
  ports.resolved = {Port("dsm-http", 5000, "http"), Port("dsm-https", 5001, "tcp")};
  ASSERT_FALSE(sel.ReplacePorts(kBg, ports.resolved));
  EXPECT_EQ(tailscale.replaced, (std::vector<PortMapping>{{5000, "http", 443}}));
  EXPECT_EQ(sel.saved().Settings->Mappings, tailscale.replaced);
  // The binding outlives the mapping. It is what remembers public port 8443, so the service
  // returns to the same port once it speaks https again.
  EXPECT_EQ(sel.saved().PortBindings, (Bindings{{"dsm-http", 443}, {"dsm-https", 8443}}));
  ports.resolved = {Port("dsm-http", 5000, "http"), Port("dsm-https", 5001, "https")};
  ASSERT_FALSE(sel.ReplacePorts(kBg, ports.resolved));
  EXPECT_EQ(tailscale.replaced, (std::vector<PortMapping>{{5000, "http", 443}, {5001, "https", 8443}}));
}

// The first two errors lie in the request: local port 8080 belongs to no resolved service, and
// port 5000 is bound twice. The last two lie in the port source, and are found even though the
// request names no mappings.
TEST_F(SelectionTest, TailscaleBindingErrors) {
  sel.SetPortSource(&ports);
  connector::Request r = Req(kTailscale);
  r.Mappings = {{8080, "http", 80}};
  EXPECT_EQ(sel.Connect(kBg, r).error.message(), "enable the resolved local port before selecting its public binding");
  r.Mappings = {{5000, "http", 80}, {5000, "http", 81}};
  EXPECT_EQ(sel.Connect(kBg, r).error.message(), "duplicate binding");
  // Two services on local port 5000 would make it unclear which one a mapping for 5000 means.
  ports.resolved = {Port("a", 5000, "http"), Port("b", 5000, "https")};
  EXPECT_EQ(sel.Connect(kBg, Req(kTailscale)).error.message(), "invalid resolved ports");
  // Here the resolved port itself is inconsistent, with public port 5001 for local port 5000.
  ports.resolved = {ResolvedPort{"a", {5000, "http", 5001}}};
  EXPECT_EQ(sel.Connect(kBg, Req(kTailscale)).error.message(), "invalid resolved ports");
}

// The refusals come first and share one request, so each step must undo the fault of the step
// before it. The successful connects at the end show a chosen service and then the default of all
// resolved ones.
TEST_F(SelectionTest, IPv6ServiceSelection) {
  sel.SetPortSource(&ports);
  EXPECT_EQ(sel.PortEpoch(), "cloudflare:false:0");
  Selection child(dir.path() + "/unused", {&ipv6});
  child.setProvider(kIPv6);
  EXPECT_EQ(child.PortEpoch(), "ipv6:false:0");
  connector::Request r = Req(kIPv6);
  r.ConfirmExposure = true;
  std::vector<std::string> many;
  // None of these 17 ids is a resolved service, yet the error is not the one for a missing
  // service. The size of the list is therefore judged before its entries are looked up.
  for (int i = 0; i < 17; ++i) many.push_back("custom-" + std::to_string(i));
  r.ServiceIDs = many;
  EXPECT_EQ(sel.Connect(kBg, r).error.message(), "select a service");
  r.ServiceIDs = std::vector<std::string>{"dsm-https", "dsm-https"};
  EXPECT_EQ(sel.Connect(kBg, r).error.message(), "invalid service selection");
  // Unlike the repeated id above, this one is acceptable as an id but matches no resolved port,
  // which gives a different message.
  r.ServiceIDs = std::vector<std::string>{"custom-0123"};
  EXPECT_EQ(sel.Connect(kBg, r).error.message(), "service no longer available");
  r.ServiceIDs.reset();
  // The mapping equals what the port source resolves for dsm-https and is still refused: for IPv6
  // a caller may pick services but not spell out ports.
  r.Mappings = {{5001, "https", 5001}};
  EXPECT_EQ(sel.Connect(kBg, r).error.message(), "IPv6 accepts trusted resolved ports only");

  r.Mappings.clear();
  r.ServiceIDs = std::vector<std::string>{"dsm-https"};
  const auto one = sel.Connect(kBg, r);
  ASSERT_FALSE(one.error) << one.error.message();
  // There is one fixed address, so the number of endpoints equals the number of services: one
  // here, and two when no list is given.
  EXPECT_EQ(one.status.Endpoints.size(), 1u);
  EXPECT_EQ(sel.saved().PortBindings, (Bindings{{"dsm-https", 5001}}));

  r.ServiceIDs.reset();  // no list: every resolved port
  const auto all = sel.Connect(kBg, r);
  ASSERT_FALSE(all.error);
  EXPECT_EQ(all.status.Endpoints.size(), 2u);
  EXPECT_EQ(all.status.ServiceIDs, (std::vector<std::string>{"dsm-http", "dsm-https"}));
}

// NetBird takes no port mappings, so replacing them is refused, while withdrawing them succeeds
// because there is nothing to take back. Tailscale does take them, but loses that role once it is
// disconnected.
TEST_F(SelectionTest, PortsOnlyForAnEnabledOwner) {
  sel.SetPortSource(&ports);
  ASSERT_FALSE(sel.Connect(kBg, Req(kNetBird)).error);
  EXPECT_EQ(sel.ReplacePorts(kBg, ports.resolved), ErrNotMappingOwner);
  EXPECT_FALSE(sel.WithdrawPorts(kBg));
  connector::Request r = Req(kTailscale);
  r.Mappings = {{5000, "http", 443}};
  ASSERT_FALSE(sel.Connect(kBg, r).error);
  ASSERT_FALSE(sel.Disconnect().error);
  EXPECT_EQ(sel.ReplacePorts(kBg, ports.resolved), ErrNotMappingOwner);
}

// When new ports cannot be applied, the provider is stopped, so that it does not go on serving the
// old ones.
TEST_F(SelectionTest, FailedApplicationStopsTheProvider) {
  sel.SetPortSource(&ports);
  connector::Request r = Req(kTailscale);
  r.Mappings = {{5000, "http", 443}};
  ASSERT_FALSE(sel.Connect(kBg, r).error);
  tailscale.replace_error = base::NewError("serve config rejected");
  EXPECT_EQ(sel.ReplacePorts(kBg, ports.resolved), tailscale.replace_error);
  EXPECT_EQ(tailscale.calls.back(), "stop");
  EXPECT_EQ(sel.Status().State, connector::kStateFailed);
  // Now both the application and the stop fail. The caller gets an error about cleanup instead of
  // the runtime's own, because old mappings may still be served.
  tailscale.stop_error = base::NewError("still running");
  EXPECT_EQ(sel.ReplacePorts(kBg, ports.resolved).message(), "port mapping cleanup required");
  tailscale.replace_error = base::OK();
  // The stop error is still set, so this shows that a good application needs no stop and clears
  // the failed state by itself.
  EXPECT_FALSE(sel.ReplacePorts(kBg, ports.resolved));
  EXPECT_NE(sel.Status().State, connector::kStateFailed);
}

// Uses the real IPv6 runtime, so the provider's own ipv6.json is covered along with provider.json.
// The steps depend on each other: connect, restore from the same directory, disconnect, then
// forget.
TEST_F(SelectionTest, IPv6EndToEndWithARestartedDaemon) {
  sel.SetPortSource(&ports);
  connector::Request r = Req(kIPv6);
  r.ConfirmExposure = true;
  const auto connected = sel.Connect(kBg, r);
  ASSERT_FALSE(connected.error) << connected.error.message();
  EXPECT_EQ(connected.status.State, connector::kStateConnected);
  // The address stands in brackets, as a URL needs for IPv6, to keep its colons apart from the one
  // before the port.
  EXPECT_EQ(connected.status.Endpoints[0].URL, "http://[2a00:1:2::5]:5000/");
  EXPECT_EQ(sel.PortEpoch(), "ipv6:true:1");

  {
    // What a restarted daemon reads.
    IPv6Runtime rt2(dir.path(), &addresses);
    // A second Selection with its own runtime shares nothing with the first but the directory and
    // the fakes, so whatever it reports about the choice was read from disk.
    Selection sel2(dir.path(), {&rt2});
    sel2.SetPortSource(&ports);
    ASSERT_FALSE(sel2.Restore(kBg));
    const connector::Status s = sel2.Status();
    EXPECT_EQ(s.State, connector::kStateConnected);
    EXPECT_EQ(s.Endpoints.size(), 2u);
    EXPECT_EQ(sel2.PortEpoch(), "ipv6:true:1");
  }

  const auto off = sel.Disconnect();
  ASSERT_FALSE(off.error);
  EXPECT_EQ(off.status.State, connector::kStateDisconnected);
  EXPECT_EQ(off.status.Mappings.size(), 2u);  // kept for the next connect
  const auto forgotten = sel.Forget(kBg);
  ASSERT_FALSE(forgotten.error);
  // Forgetting removes the settings member altogether, whereas a disconnect keeps the mappings.
  // The provider's name stays, so the next status still speaks of IPv6.
  EXPECT_EQ(File(), R"({"provider":"ipv6","enabled":false,"portBindings":null})");
  EXPECT_EQ(forgotten.status.Forgot->Removed, std::vector<std::string>{"the services IPv6 published"});
  // The runtime's file is reset rather than deleted, and the exposure confirmation goes with it,
  // so it has to be given again.
  EXPECT_EQ(testing_support::ReadFile(dir.path() + "/ipv6.json"),
            R"({"schema":1,"enabled":false,"confirmExposure":false,"mappings":null})");
}

// Two separate refusals: the provider chosen at first has nothing to forget, and a provider that
// can forget must be disconnected before it does.
TEST_F(SelectionTest, ForgetNeedsADisabledForgettingProvider) {
  EXPECT_TRUE(base::Is(sel.Forget(kBg).error, ErrUnavailable));  // cloudflare cannot forget
  sel.SetPortSource(&ports);
  connector::Request r = Req(kIPv6);
  r.ConfirmExposure = true;
  ASSERT_FALSE(sel.Connect(kBg, r).error);
  EXPECT_TRUE(base::Is(sel.Forget(kBg).error, ErrConnectionEnabled));
}

}  // namespace
}  // namespace provider
