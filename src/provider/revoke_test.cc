// Offline revocation on real directories.
#include "provider/revoke.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "connector/private_file.h"
#include "provider/ipv6_runtime.h"
#include "provider/multi_selection.h"
#include "provider/netbird.h"
#include "provider/tailscale.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace provider {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;

// Spelled out by hand instead of encoded, so a changed field name or field order in the written
// file fails the tests.
std::string Disabled(const std::string& id) {
  return R"({"provider":")" + id + R"(","enabled":false,"portBindings":null})";
}

// Starting from nothing, revocation creates the selection and settings files itself. Cloudflare is
// the exception: its state is removed rather than marked disabled, so no directory may appear for
// it.
TEST(RevokeOffline, AnEmptyDirectory) {
  testing_support::TempDir dir;
  // An error converts to true, so ASSERT_FALSE here means that the call succeeded.
  ASSERT_FALSE(RevokeOffline(dir.path()));
  for (const char* id : providerOrder) {
    EXPECT_EQ(ReadFile(dir.path() + "/connections/" + id + "/provider.json"), Disabled(id)) << id;
    // owner_all is mode 0700: the group and others get no access.
    EXPECT_EQ(fs::status(dir.path() + "/connections/" + id).permissions(), fs::perms::owner_all);
  }
  EXPECT_EQ(ReadFile(dir.path() + "/connections.json"), kConnectionsMarker);
  EXPECT_EQ(ReadFile(dir.path() + "/provider.json"), Disabled("cloudflare"));
  EXPECT_EQ(ReadFile(dir.path() + "/tailscale/settings.json"), R"({"enabled":false,"settings":{}})");
  EXPECT_FALSE(fs::exists(dir.path() + "/cloudflare"));
}

// The child selections lose their port bindings, here {"a":443}, while the runtimes' own settings
// survive with only their switches turned off.
TEST(RevokeOffline, AFullLayoutKeepsWhatALaterConnectReuses) {
  testing_support::TempDir dir;
  const std::string d = dir.path();
  // Every provider on, with settings of its own.
  for (const char* id : providerOrder) {
    fs::create_directories(d + "/connections/" + id);
    ASSERT_FALSE(connector::WritePrivate(d + "/connections/" + id + "/provider.json",
                                         R"({"provider":")" + std::string(id) + R"(","enabled":true,"portBindings":{"a":443}})"));
  }
  ASSERT_FALSE(connector::WritePrivate(d + "/connections.json", kConnectionsMarker));
  tailscaleSaved ts;
  ts.Enabled = true;
  ts.Settings.LoginServer = "https://hs.example.net";
  ts.Settings.Mappings = {{5000, "http", 443}};
  fs::create_directories(d + "/tailscale");
  ASSERT_FALSE(connector::WritePrivate(d + "/tailscale/settings.json", json::Encode(ts)));
  // Placeholder content; finding it unchanged afterwards shows that disabling leaves the node's
  // state file alone.
  std::ofstream(d + "/tailscale/tailscaled.state") << "node";
  netbirdSaved nb;
  nb.Enabled = true;
  nb.Settings.ManagementURL = "https://netbird.example.net:443";
  nb.Settings.LoginOrigins = {"https://login.example.net"};
  fs::create_directories(d + "/netbird");
  ASSERT_FALSE(connector::WritePrivate(d + "/netbird/settings.json", json::Encode(nb)));
  ipv6Config v6;
  v6.Enabled = v6.ConfirmExposure = true;
  v6.Mappings = std::vector<PortMapping>{{5001, "https", 5001}};
  ASSERT_FALSE(connector::WritePrivate(d + "/ipv6.json", json::Encode(v6)));
  for (const char* sub : {"domain", "home"}) fs::create_directories(d + "/cloudflare/" + sub);
  // The content is not valid JSON, so the removal has to work without being able to parse these
  // files.
  for (const char* f : {"token", "settings.json", "domain/domain.json"}) std::ofstream(d + "/cloudflare/" + f) << "x";

  ASSERT_FALSE(RevokeOffline(d));
  for (const char* id : providerOrder) EXPECT_EQ(ReadFile(d + "/connections/" + id + "/provider.json"), Disabled(id));
  // Flipping one flag in the record that was saved gives the expected file, so a lost login server
  // or mapping would show up as a difference.
  ts.Enabled = false;
  EXPECT_EQ(ReadFile(d + "/tailscale/settings.json"), json::Encode(ts));
  EXPECT_EQ(ReadFile(d + "/tailscale/tailscaled.state"), "node");
  nb.Enabled = false;
  EXPECT_EQ(ReadFile(d + "/netbird/settings.json"), json::Encode(nb));
  // The exposure confirmation goes together with the enabled flag, but the 5001 mapping stays.
  v6.Enabled = v6.ConfirmExposure = false;
  EXPECT_EQ(ReadFile(d + "/ipv6.json"), json::Encode(v6));
  // Only the entries are checked; whether the cloudflare directory itself remains is left open.
  for (const char* gone : {"token", "settings.json", "domain", "home"}) EXPECT_FALSE(fs::exists(d + "/cloudflare/" + gone)) << gone;
}

// A plain file where the netbird directory belongs makes one step of the first stage fail, which
// shows both how far that stage still gets and what is left untouched after it.
TEST(RevokeOffline, AChildThatCannotBeMadeStopsBeforeTheRuntimes) {
  testing_support::TempDir dir;
  const std::string d = dir.path();
  fs::create_directories(d + "/connections");
  std::ofstream(d + "/connections/netbird") << "in the way";
  tailscaleSaved ts;
  ts.Enabled = true;
  fs::create_directories(d + "/tailscale");
  ASSERT_FALSE(connector::WritePrivate(d + "/tailscale/settings.json", json::Encode(ts)));

  const base::Error err = RevokeOffline(d);
  ASSERT_TRUE(err);
  // The message has to name the path in the way, so that the user can find what to clear.
  EXPECT_NE(err.message().find("connections/netbird"), std::string::npos) << err.message();
  // The other three children are written despite the failure, because the steps of a stage do not
  // stop each other.
  for (const char* id : {"cloudflare", "tailscale", "ipv6"}) {
    EXPECT_EQ(ReadFile(d + "/connections/" + id + "/provider.json"), Disabled(id)) << id;
  }
  // The marker belongs to the second stage, which must not have started.
  EXPECT_FALSE(fs::exists(d + "/connections.json"));
  EXPECT_EQ(ReadFile(d + "/tailscale/settings.json"), json::Encode(ts)) << "no runtime touched";

  // Once the way is clear, a second run completes.
  fs::remove(d + "/connections/netbird");
  // The second run rewrites the three finished children with the same content, adds netbird and
  // goes on to the stages not reached before, so Tailscale is disabled only now.
  ASSERT_FALSE(RevokeOffline(d));
  EXPECT_EQ(ReadFile(d + "/connections/netbird/provider.json"), Disabled("netbird"));
  ts.Enabled = false;
  EXPECT_EQ(ReadFile(d + "/tailscale/settings.json"), json::Encode(ts));
}

}  // namespace
}  // namespace provider
