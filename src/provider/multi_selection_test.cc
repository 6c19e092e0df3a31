/*
 * Drives MultiSelection on a real temporary directory and compares the files it leaves byte for
 * byte, together with the joined status and the calls the fake runtimes record. Most tests write
 * an old or damaged layout, call Restore, and often build a second selection on the same directory
 * to act as the next daemon start. The conversion is also interrupted before each of its writes in
 * turn. Routing, port changes and disconnecting are covered at the end with several providers at
 * once.
 */
#include "provider/multi_selection.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "connector/private_file.h"
#include "provider/errors.h"
#include "provider/fakes_test.h"
#include "provider/ipv6_runtime.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace provider {
namespace {

namespace fs = std::filesystem;
using namespace testing_fakes;
const base::Context kBg = base::Context::Background();

// Cloudflare and Tailscale are fakes and IPv6 is the real runtime; NetBird has none, so its child
// can only be read. Order matters among the members: dir and addresses stand before ipv6, whose
// constructor is given both.
class MultiTest : public ::testing::Test {
 protected:
  MultiTest() : ipv6(dir.path(), &addresses) {
    ports.resolved = {Port("dsm-http", 5000, "http"), Port("dsm-https", 5001, "https")};
    ports.known = ports.resolved;
  }
  // Each call gives a new selection over the same directory and the same runtime objects. The
  // fakes therefore keep their recorded calls from one selection to the next until a test clears
  // them.
  std::unique_ptr<MultiSelection> Make() {
    return std::make_unique<MultiSelection>(dir.path(), std::vector<Runtime*>{&cloudflare, &tailscale, &ipv6});
  }
  std::string Read(const std::string& rel) const { return testing_support::ReadFile(dir.path() + "/" + rel); }
  bool Exists(const std::string& rel) const { return fs::exists(dir.path() + "/" + rel); }
  // Returns void because the ASSERT macros require it; a failed write ends this helper, not the
  // test that called it.
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(dir.path() + "/" + rel).parent_path());
    ASSERT_FALSE(connector::WritePrivate(dir.path() + "/" + rel, content));
  }
  std::string Child(const std::string& id) const { return Read("connections/" + id + "/provider.json"); }

  testing_support::TempDir dir;
  FixedAddresses addresses{{"2a00:1:2::5"}};
  FakeRuntime cloudflare{kCloudflare};
  FakeTailscale tailscale;
  IPv6Runtime ipv6;
  FakePorts ports;
};

// The key order matches what the encoder writes, so the same string serves as the old file and as
// the expected bytes of the child file and the snapshot.
const std::string kOldTailscale =
    R"({"provider":"tailscale","enabled":true,"settings":{"mappings":[{"localPort":5000,"protocol":"http","publicPort":443}]},"portBindings":{"dsm-http":443}})";

TEST_F(MultiTest, FirstStartWithoutFilesCreatesTheLayout) {
  auto m = Make();
  ASSERT_FALSE(m->Restore(kBg));
  EXPECT_EQ(Read("connections.json"), R"({"schema":1})");
  EXPECT_EQ(Read("connections.json").size(), 12u);
  // With no old file, the snapshot records the default state: cloudflare, disabled.
  EXPECT_EQ(Read("connections-migration.json"), R"({"provider":"cloudflare","enabled":false,"portBindings":null})");
  EXPECT_EQ(Read("provider.json"), R"({"provider":"cloudflare","enabled":false,"portBindings":null})");
  for (const char* id : providerOrder) {
    EXPECT_EQ(Child(id), std::string(R"({"provider":")") + id + R"(","enabled":false,"portBindings":null})");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/connections/" + id).c_str(), &st), 0);
    // The mask covers the set-id and sticky bits as well, so the mode has to be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  const connector::Status s = m->Status();
  EXPECT_EQ(s.Provider, "multiple");
  EXPECT_EQ(s.State, "disconnected");
  ASSERT_EQ(s.Connections.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.Connections[i].Provider, providerOrder[i]);
}

TEST_F(MultiTest, AnEnabledOldSelectionMovesIntoItsChild) {
  Write("provider.json", kOldTailscale);
  auto m = Make();
  m->SetPortSource(&ports);
  ASSERT_FALSE(m->Restore(kBg));
  EXPECT_EQ(Child("tailscale"), kOldTailscale);
  EXPECT_EQ(Child("cloudflare"), R"({"provider":"cloudflare","enabled":false,"portBindings":null})");
  // The old file is switched off while the snapshot below keeps enabled true; a repeated
  // conversion depends on that difference.
  EXPECT_NE(Read("provider.json").find(R"("enabled":false)"), std::string::npos);
  EXPECT_EQ(Read("connections-migration.json"), kOldTailscale);
  // One restore with one mapping: a port source is set, and the binding of dsm-http is the only
  // one saved.
  EXPECT_EQ(tailscale.calls, std::vector<std::string>{"restore-with 1"});
  // The service resolves to local port 5000, and the saved binding supplies the public port 443.
  EXPECT_EQ(tailscale.replaced, (std::vector<PortMapping>{{5000, "http", 443}}));

  // The next daemon start restores it again from its child, and converts nothing.
  tailscale.calls.clear();
  // The marker now exists, so this selection takes the provider from its child file and leaves the
  // old file out of it.
  auto again = Make();
  again->SetPortSource(&ports);
  ASSERT_FALSE(again->Restore(kBg));
  EXPECT_EQ(tailscale.calls, std::vector<std::string>{"restore-with 1"});
}

TEST_F(MultiTest, ConversionSurvivesAnInterruptionAtEveryWrite) {
  // Count the writes of one whole conversion.
  std::vector<std::string> order;
  {
    testing_support::TempDir probe;
    // The conversion needs no runtimes: the children come out disabled, and Restore accepts a
    // disabled child without one.
    MultiSelection m(probe.path(), {});
    m.beforeWrite = [&](const std::string& path) {
      // Cuts off the temporary directory and the slash after it, leaving the relative path.
      order.push_back(path.substr(probe.path().size() + 1));
      return base::OK();
    };
    ASSERT_FALSE(m.Restore(kBg));
  }
  ASSERT_EQ(order, (std::vector<std::string>{"connections-migration.json", "connections/cloudflare/provider.json",
                                             "connections/tailscale/provider.json", "connections/ipv6/provider.json",
                                             "connections/netbird/provider.json", "provider.json", "connections.json"}));

  for (size_t fail_at = 0; fail_at < order.size(); ++fail_at) {
    SCOPED_TRACE("interrupted before " + order[fail_at]);
    // Brings back the state before any conversion. A snapshot or marker left from the previous
    // round would change where this one starts.
    fs::remove_all(dir.path() + "/connections");
    for (const char* f : {"connections.json", "connections-migration.json"}) fs::remove(dir.path() + "/" + f);
    Write("provider.json", kOldTailscale);
    {
      auto m = Make();
      size_t writes = 0;
      m->beforeWrite = [&](const std::string&) {
        // Counts from 0 and fails one call: with fail_at 2 the snapshot and the cloudflare child
        // are written, and the tailscale child is not.
        return writes++ == fail_at ? base::NewError("disk full") : base::OK();
      };
      EXPECT_EQ(m->Restore(kBg).message(), "disk full");
      EXPECT_EQ(m->Status().State, "failed");
      EXPECT_FALSE(Exists("connections.json"));  // the marker only ever follows every child file
    }
    tailscale.calls.clear();
    // Has no hook, so it finishes what the failed run began, as a restarted daemon would.
    auto next = Make();
    ASSERT_FALSE(next->Restore(kBg));
    EXPECT_EQ(Read("connections.json"), R"({"schema":1})");
    // The hardest round is the last, where only the marker is missing: the old file already says
    // disabled, so the enabled flag can come only from the snapshot.
    EXPECT_EQ(Child("tailscale"), kOldTailscale);  // enabled exactly once, in its own child
    for (const char* id : {"cloudflare", "ipv6", "netbird"}) {
      EXPECT_EQ(Child(id), std::string(R"({"provider":")") + id + R"(","enabled":false,"portBindings":null})");
    }
    // No port source is set in this test, so the call is a plain restore, not "restore-with 1".
    EXPECT_EQ(tailscale.calls, std::vector<std::string>{"restore"});
  }
}

TEST_F(MultiTest, BadFilesAreRefusedAndNothingIsConverted) {
  // An unknown key, a second JSON value after the first, and an enabled cloudflare selection whose
  // settings hold a token.
  for (const std::string& old : {kOldTailscale.substr(0, kOldTailscale.size() - 1) + R"(,"extra":1})",
                                 kOldTailscale + "{}",
                                 std::string(R"({"provider":"cloudflare","enabled":true,"settings":{"token":"secret"},"portBindings":null})")}) {
    Write("provider.json", old);
    auto m = Make();
    EXPECT_EQ(m->Restore(kBg), ErrInvalidSettings);
    EXPECT_EQ(m->Status().State, "failed");
    // The old file is refused while being read, before the first write, so neither the snapshot
    // nor the directory appears.
    EXPECT_FALSE(Exists("connections-migration.json"));
    EXPECT_FALSE(Exists("connections"));
    EXPECT_EQ(Read("provider.json"), old);
  }
}

TEST_F(MultiTest, MarkerMustBeExact) {
  // The second marker has the right text and a newline after it, which makes 13 bytes instead of
  // 12.
  for (const std::string& marker : {std::string(R"({"schema":2})"), std::string("{\"schema\":1}\n")}) {
    Write("connections.json", marker);
    auto m = Make();
    EXPECT_EQ(m->Restore(kBg), ErrInvalidConnectionsSettings);
    // The request names no provider and so goes to cloudflare. It gets past the child lookup and
    // meets the same refusal, because a failed initialization is tried again.
    EXPECT_EQ(m->Connect(kBg, connector::Request{}).error, ErrInvalidConnectionsSettings);
    EXPECT_EQ(m->Status().State, "failed");
    EXPECT_FALSE(Exists("connections"));
    EXPECT_EQ(Read("connections.json"), marker);
  }
}

TEST_F(MultiTest, FailureClearsOnceTheLayoutIsFine) {
  Write("connections.json", R"({"schema":2})");
  auto m = Make();
  EXPECT_TRUE(m->Restore(kBg));
  EXPECT_EQ(m->Status().State, "failed");
  // The same selection object has to recover, since only the file is corrected.
  Write("connections.json", R"({"schema":1})");
  EXPECT_FALSE(m->Restore(kBg));
  EXPECT_EQ(m->Status().State, "disconnected");
}

TEST_F(MultiTest, OlderLayoutGainsADisabledNetBirdChild) {
  ASSERT_FALSE(Make()->Restore(kBg));
  // The marker stays, so the next Restore takes the path that adds the missing child and does not
  // convert again.
  fs::remove_all(dir.path() + "/connections/netbird");
  ASSERT_FALSE(Make()->Restore(kBg));
  // Shorter than the file a conversion writes, which also has "portBindings":null.
  EXPECT_EQ(Child("netbird"), R"({"provider":"netbird","enabled":false})");
  EXPECT_EQ(Child("netbird").size(), 38u);
}

TEST_F(MultiTest, ChildrenWithoutARuntimeAreOnlyRead) {
  ASSERT_FALSE(Make()->Restore(kBg));
  Write("connections/netbird/provider.json", R"({"provider":"netbird","enabled":false,"settings":{"managementUrl":"https://m.example"},"portBindings":null})");
  auto m = Make();
  // A disabled child with settings is accepted without a runtime.
  ASSERT_FALSE(m->Restore(kBg));
  EXPECT_EQ(m->StatusFor("netbird").State, "disconnected");

  Write("connections/netbird/provider.json", R"({"provider":"netbird","enabled":true,"portBindings":null})");
  auto enabled = Make();
  // Enabled without a runtime cannot be carried out, so Restore reports it and the child shows as
  // failed.
  EXPECT_TRUE(base::Is(enabled->Restore(kBg), ErrUnavailable));
  EXPECT_EQ(enabled->StatusFor("netbird").State, "failed");
  // Mode 0644 makes the file no longer private, so cloudflare fails as well as netbird, which is
  // still enabled on disk.
  ASSERT_EQ(::chmod((dir.path() + "/connections/cloudflare/provider.json").c_str(), 0644), 0);
  const base::Error err = Make()->Restore(kBg);
  EXPECT_NE(err.message().find("invalid provider settings"), std::string::npos) << err.message();
  // The lines follow providerOrder, cloudflare before netbird; the children that restored well add
  // none.
  EXPECT_EQ(err.message(), "invalid provider settings\nprovider unavailable");  // one line per child
}

TEST_F(MultiTest, OldIPv6SelectionGetsBindingsFromItsMappings) {
  // The selection is disabled, yet its bindings are filled in: the conversion looks at the
  // provider and the null bindings, not at the enabled flag.
  Write("provider.json",
        R"({"provider":"ipv6","enabled":false,"settings":{"mappings":[{"localPort":5001,"protocol":"https","publicPort":5001}],"confirmExposure":true},"portBindings":null})");
  auto m = Make();
  // Must come before Restore, because the conversion finds service names through the port source.
  m->SetPortSource(&ports);
  ASSERT_FALSE(m->Restore(kBg));
  EXPECT_NE(Child("ipv6").find(R"("portBindings":{"dsm-https":5001})"), std::string::npos) << Child("ipv6");
}

TEST_F(MultiTest, RoutingStatusAndPorts) {
  auto m = Make();
  m->SetPortSource(&ports);
  EXPECT_EQ(m->StatusFor("fake").State, "failed");
  EXPECT_EQ(m->StatusFor("fake").Provider, "fake");
  EXPECT_TRUE(base::Is(m->Connect(kBg, [] { connector::Request r; r.Provider = "fake"; return r; }()).error, ErrUnavailable));
  // Nothing is connected yet, so no child owns mappings and the joined call says so.
  EXPECT_EQ(m->ReplacePorts(kBg, ports.resolved), ErrNotMappingOwner);
  EXPECT_EQ(m->PortEpoch(), "cloudflare:false:0|tailscale:false:0|ipv6:false:0|netbird:false:0");

  connector::Request cf;
  cf.ConfirmExposure = true;  // no provider: cloudflare
  ASSERT_FALSE(m->Connect(kBg, cf).error);
  // Makes the fake stop at needs-login, so that two children are in different states at once.
  tailscale.start_state = connector::kStateNeedsLogin;
  connector::Request ts;
  ts.Provider = kTailscale;
  ts.Mappings = {{5000, "http", 443}};
  const connector::StatusResult r = m->Connect(kBg, ts);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.status.Provider, "tailscale");  // the child's own status
  connector::Status s = m->Status();
  EXPECT_EQ(s.State, "needs-login");  // the last non-disconnected child in the order wins
  EXPECT_EQ(s.Connections[0].State, "connected");

  // Cloudflare and Tailscale are both on by now; one child that takes the ports is enough for the
  // call to succeed.
  EXPECT_FALSE(m->ReplacePorts(kBg, ports.resolved));
  EXPECT_EQ(tailscale.replaced, (std::vector<PortMapping>{{5000, "http", 443}}));

  const connector::StatusResult off = m->DisconnectProvider(kTailscale);
  EXPECT_EQ(off.status.Provider, "tailscale");
  // Only Tailscale was disconnected, so Cloudflare's state decides the joined one again.
  EXPECT_EQ(m->Status().State, "connected");
  const connector::StatusResult all = m->Disconnect();
  EXPECT_FALSE(all.error);
  EXPECT_EQ(all.status.State, "disconnected");
  EXPECT_TRUE(base::Is(m->Forget(kBg, kCloudflare).error, ErrUnavailable));  // cloudflare cannot forget
  EXPECT_FALSE(m->Stop());
}

}  // namespace
}  // namespace provider
