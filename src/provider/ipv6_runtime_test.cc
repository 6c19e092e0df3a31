/*
 * Drives IPv6Runtime against fixed address lists and a real settings file in a temporary
 * directory. The tests compare error messages, codes and the exact JSON written, so a changed
 * wording or field order fails them. A daemon restart is played by building a second runtime on
 * the same directory, which shares nothing with the first but the file. A runtime keeps a pointer
 * to its address source, so editing the list between two calls plays a change of the device's
 * addresses.
 */
#include "provider/ipv6_runtime.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "connector/client.h"
#include "connector/private_file.h"
#include "provider/fakes_test.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace provider {
namespace {

using testing_fakes::FixedAddresses;
const base::Context kBg = base::Context::Background();

// Settings that pass the confirmation check, so a case built on them fails for its ports or for
// the one field it changes afterwards.
Settings Exposed(std::vector<PortMapping> mappings) {
  Settings s;
  s.ConfirmExposure = true;
  s.Mappings = std::move(mappings);
  return s;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty directory and
// no settings file.
class IPv6RuntimeTest : public ::testing::Test {
 protected:
  std::string File() const { return dir.path() + "/ipv6.json"; }
  std::string Read() const { return testing_support::ReadFile(File()); }
  testing_support::TempDir dir;
  FixedAddresses global{{"2a00:1:2::5"}};
  // Link-local addresses do not count as global, so the inspection refuses a start with this
  // source.
  FixedAddresses linkLocal{{"fe80::1"}};
};

TEST_F(IPv6RuntimeTest, StartRefusalsWriteNothing) {
  IPv6Runtime rt(dir.path(), &global);
  // Each refusal keeps its message; those the page can explain carry a code.
  struct Case {
    Settings settings;
    const char* error;
    const char* code;
  } cases[] = {
      {Settings{}, "IPv6 requires explicit administrator exposure confirmation and ports only", ""},
      {Exposed({}), "IPv6 requires explicit administrator exposure confirmation and ports only", "ports_required"},
      {[] { Settings s = Exposed({{443, "https", 443}}); s.Funnel = true; return s; }(),
       "IPv6 requires explicit administrator exposure confirmation and ports only", ""},
      {[] { Settings s = Exposed({{443, "https", 443}}); s.Token = "t"; return s; }(),
       "IPv6 requires explicit administrator exposure confirmation and ports only", ""},
      {Exposed({{8443, "https", 443}}), "IPv6 requires supported direct ports without translation", "invalid_ports"},
      {Exposed({{21, "ftp", 21}}), "IPv6 requires supported direct ports without translation", "invalid_ports"},
      {Exposed({{0, "tcp", 0}}), "IPv6 requires supported direct ports without translation", "invalid_ports"},
  };
  // One runtime takes the cases in turn, so a refusal that left state behind would show in the
  // checks after the loop. The order of the checks matters too: the default settings fail on the
  // missing confirmation and carry no code, while a confirmed but empty list reaches the port
  // check and gets "ports_required".
  for (const Case& c : cases) {
    const base::Error err = rt.Start(kBg, c.settings).error;
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(base::ErrorCode(err), c.code) << c.error;
  }
  // The ports are valid here, so the refusal comes from the inspection and its reason becomes the
  // code.
  IPv6Runtime local(dir.path(), &linkLocal);
  const base::Error err = local.Start(kBg, Exposed({{5001, "https", 5001}})).error;
  EXPECT_EQ(err.message(), "IPv6 local prerequisites unavailable");
  EXPECT_EQ(base::ErrorCode(err), "no_global_address");
  // Covers both runtimes, since they share the directory.
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_EQ(rt.Status().State, connector::kStateDisconnected);
  EXPECT_EQ(rt.Status().Code, "");
}

TEST_F(IPv6RuntimeTest, StatusSaysWhyAndWhenTheAddressChanged) {
  FixedAddresses now{{"2a00:1:2::5"}};
  IPv6Runtime rt(dir.path(), &now);
  ASSERT_FALSE(rt.Start(kBg, Exposed({{5001, "https", 5001}})).error);
  EXPECT_EQ(rt.Status().Code, "");
  // The address went: failed, with the inspection's reason.
  now.list.clear();
  // The settings still say enabled; with no address left the status is failed, not disconnected.
  EXPECT_EQ(rt.Status().State, connector::kStateFailed);
  EXPECT_EQ(rt.Status().Code, "no_global_address");
  // Another one came: connected again, but the old addresses no longer lead here.
  now.list = FixedAddresses{{"2a00:1:2::6"}}.list;
  EXPECT_EQ(rt.Status().State, connector::kStateConnected);
  EXPECT_EQ(rt.Status().Code, "address_changed");
  // The same service list again (another provider's change) says so still.
  ASSERT_FALSE(rt.ReplaceMappings(kBg, {{5001, "https", 5001}}));
  // ReplaceMappings returned early for the identical list. Had it restored, ::6 would have become
  // the remembered address and the code would be gone.
  EXPECT_EQ(rt.Status().Code, "address_changed");
  // Connecting again takes the new addresses as given out.
  ASSERT_FALSE(rt.Start(kBg, Exposed({{5001, "https", 5001}})).error);
  EXPECT_EQ(rt.Status().Code, "");
  // After a restart the first addresses seen are the ones given out.
  IPv6Runtime restarted(dir.path(), &now);
  ASSERT_FALSE(restarted.Restore(kBg));
  // This call also matters for the next check: it makes ::6 the remembered address. Without it,
  // ::5 would be the first one seen and no change would be reported.
  EXPECT_EQ(restarted.Status().Code, "");
  now.list = global.list;
  EXPECT_EQ(restarted.Status().Code, "address_changed");
}

TEST_F(IPv6RuntimeTest, ManyAddressesAndPortsStillFitTheControlAnswer) {
  // Twenty stable global addresses and the largest service list: 66 ports.
  std::vector<std::string> ips;
  // Gives twenty distinct addresses, ending in 7000 to 7019.
  for (int i = 0; i < 20; ++i) ips.push_back("2a00:1111:2222:3333:4444:5555:6666:" + std::to_string(7000 + i));
  FixedAddresses many(ips);
  std::vector<PortMapping> mappings = {{5000, "http", 5000}, {5001, "https", 5001}};
  // Adds ports 10000 to 10063 to the two above, 66 in all. With 20 addresses that makes 1320
  // possible endpoints, far beyond the limit of 128.
  for (int p = 0; p < 64; ++p) mappings.push_back({10000 + p, "tcp", 10000 + p});
  IPv6Runtime rt(dir.path(), &many);
  ASSERT_FALSE(rt.Start(kBg, Exposed(mappings)).error);
  const connector::Status s = rt.Status();
  EXPECT_EQ(s.State, connector::kStateConnected);
  EXPECT_EQ(s.Endpoints.size(), kMaxIPv6Endpoints);
  EXPECT_EQ(s.KnownLimitation, kIPv6EndpointsTruncated);
  // Even four entries this large in one combined answer stay under the read limit.
  connector::Status combined;
  combined.Provider = connector::kProviderMultiple;
  for (int i = 0; i < 4; ++i) combined.Connections.push_back(s);
  EXPECT_LT(json::Encode(combined).size() + 64, connector::kResponseLimit);

  // With few addresses nothing is cut and nothing is said.
  IPv6Runtime one(dir.path(), &global);
  // Reads the file the first runtime saved, so the same 66 ports meet a single address: 66
  // endpoints, below the limit.
  ASSERT_FALSE(one.Restore(kBg));
  EXPECT_EQ(one.Status().Endpoints.size(), mappings.size());
  EXPECT_EQ(one.Status().KnownLimitation, "");
}

TEST_F(IPv6RuntimeTest, StartRestoreStatusDisableForget) {
  {
    // Lives in its own block, so it is gone before the next runtime reads the file.
    IPv6Runtime rt(dir.path(), &global);
    const auto r = rt.Start(kBg, Exposed({{5001, "https", 5001}}));
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.status.State, connector::kStateConnected);
    ASSERT_EQ(r.status.Endpoints.size(), 1u);
    EXPECT_EQ(r.status.Endpoints[0].URL, "https://[2a00:1:2::5]:5001/");
    EXPECT_TRUE(r.status.Endpoints[0].Public);
    EXPECT_EQ(r.status.ShareAcceptance, "not-applicable");
    EXPECT_EQ(Read(), R"({"schema":1,"enabled":true,"confirmExposure":true,"mappings":[{"localPort":5001,"protocol":"https","publicPort":5001}]})");
  }
  // A restarted daemon: Restore does not inspect; Status does.
  FixedAddresses none{{}};
  IPv6Runtime rt(dir.path(), &none);
  ASSERT_FALSE(rt.Restore(kBg));
  // Restore succeeded without any address, and the missing one shows up here, at the first
  // inspection.
  EXPECT_EQ(rt.Status().State, connector::kStateFailed);
  none.list = global.list;
  EXPECT_EQ(rt.Status().State, connector::kStateConnected);

  ASSERT_FALSE(rt.Disable());
  // Disabling clears both flags and keeps the mappings, which the status goes on showing while
  // IPv6 is off.
  EXPECT_EQ(Read(), R"({"schema":1,"enabled":false,"confirmExposure":false,"mappings":[{"localPort":5001,"protocol":"https","publicPort":5001}]})");
  EXPECT_EQ(rt.Status().State, connector::kStateDisconnected);
  EXPECT_EQ(rt.Status().Mappings.size(), 1u);
  ASSERT_TRUE(rt.Saved());
  ASSERT_TRUE(rt.Forget(kBg).ok());
  // The file still exists, but its mappings are null, and that is what Saved looks at.
  EXPECT_FALSE(rt.Saved());
  EXPECT_EQ(Read(), R"({"schema":1,"enabled":false,"confirmExposure":false,"mappings":null})");
}

TEST_F(IPv6RuntimeTest, ForgetAndKeepRefusedWhileOn) {
  IPv6Runtime rt(dir.path(), &global);
  ASSERT_FALSE(rt.Start(kBg, Exposed({{5001, "https", 5001}})).error);
  EXPECT_EQ(rt.Forget(kBg).error().message(), "disconnect IPv6 before forgetting its services");
  // An empty list would pass the port check, so this refusal can only come from IPv6 being on.
  EXPECT_EQ(rt.KeepMappings({}).message(), "disconnect IPv6 before keeping its services");
}

TEST_F(IPv6RuntimeTest, AcceptMappingsWhileOffChangesOnlyMemory) {
  IPv6Runtime rt(dir.path(), &global);
  ASSERT_FALSE(rt.AcceptMappings({{80, "http", 80}}));
  EXPECT_FALSE(std::filesystem::exists(File()));
  // The public port differs from the local one. The refused list must not replace the accepted
  // one, which the file written below confirms.
  EXPECT_EQ(rt.AcceptMappings({{80, "http", 81}}).message(), "IPv6 requires supported direct ports without translation");
  // Nothing was loaded or saved yet, so Disable first looks for a file, finds none and writes the
  // mappings held in memory.
  ASSERT_FALSE(rt.Disable());
  EXPECT_EQ(Read(), R"({"schema":1,"enabled":false,"confirmExposure":false,"mappings":[{"localPort":80,"protocol":"http","publicPort":80}]})");
}

TEST_F(IPv6RuntimeTest, BadFilesFailTheRestore) {
  // The content cases break one rule each: flags that disagree, an unknown schema, an extra key, a
  // translated port, a missing schema. The 0644 case has valid content and fails on its file mode,
  // hence the other message.
  struct Case {
    std::string content;
    mode_t mode;
    const char* error;
  } cases[] = {
      {R"({"schema":1,"enabled":true,"confirmExposure":false,"mappings":null})", 0600, "invalid saved IPv6 settings"},
      {R"({"schema":2,"enabled":false,"confirmExposure":false,"mappings":null})", 0600, "invalid saved IPv6 settings"},
      {R"({"schema":1,"enabled":false,"confirmExposure":false,"mappings":null,"x":1})", 0600, "invalid saved IPv6 settings"},
      {R"({"schema":1,"enabled":false,"confirmExposure":false,"mappings":[{"localPort":1,"protocol":"tcp","publicPort":2}]})",
       0600, "invalid saved IPv6 settings"},
      {R"({"schema":1,"enabled":false,"confirmExposure":false,"mappings":null})", 0644, "IPv6 private settings unavailable"},
      {R"({"enabled":false,"confirmExposure":false,"mappings":null})", 0600, "invalid saved IPv6 settings"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(File());
    ASSERT_FALSE(connector::WritePrivate(File(), c.content));
    // Set after the write, so that the mode under test is the one Restore meets.
    ASSERT_EQ(::chmod(File().c_str(), c.mode), 0);
    IPv6Runtime rt(dir.path(), &global);
    EXPECT_EQ(rt.Restore(kBg).message(), c.error) << c.content;
    EXPECT_EQ(rt.Status().State, connector::kStateFailed);
    // The status gives the same code for an unreadable file and for invalid content; the error
    // from Restore tells them apart.
    EXPECT_EQ(rt.Status().Code, "settings_unavailable");
  }
  // The last case left its bad file behind, which would fail this Restore as well.
  std::filesystem::remove(File());
  IPv6Runtime rt(dir.path(), &global);
  EXPECT_FALSE(rt.Restore(kBg));  // no file: IPv6 stays off
  EXPECT_EQ(rt.Status().State, connector::kStateDisconnected);
}

}  // namespace
}  // namespace provider
