// linkd's binary hook with the real service, install manager, runtime adapter and
// multi-provider selection: a running provider switches programs through the selection, a
// product no provider of the daemon runs is simply selected, and the service's status never
// waits on a switch.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/notification.h"
#include "binaries/adapter.h"
#include "binaries/fakes_test.h"
#include "binaries/manager.h"
#include "binaries/service.h"
#include "cmd/linkd/linkd.h"
#include "provider/fakes_test.h"
#include "provider/multi_selection.h"
#include "standins/feed/catalog.h"

namespace linkd {
namespace {

using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();

class BlockingRuntime : public provider::testing_fakes::FakeRuntime {
 public:
  using FakeRuntime::FakeRuntime;
  base::Error Restore(const base::Context& ctx) override {
    if (before_restore) before_restore();
    state = connector::kStateConnected;
    return FakeRuntime::Restore(ctx);
  }
  std::function<void()> before_restore;
};

class BinaryHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    multi.binaryLimits = provider::BinaryLimits{2s, 2s, 5ms};
    netbird.start_state = connector::kStateConnected;
  }

  // What the source serves next: `version`, in an archive holding both products' programs.
  void Publish(const std::string& version) {
    const std::string program = testing_support::ReadFile(testing_support::TrueProgram());
    const std::string ts = "tailscale_" + version + "_" + manager.Arch + "/";
    base::Result<std::string> archive =
        feed::TarGz({{"netbird", program}, {ts, ""}, {ts + "tailscale", program}, {ts + "tailscaled", program}});
    ASSERT_TRUE(archive.ok());
    source.version = version;
    source.archive = dir.path() + "/archive-" + version + ".tar.gz";
    std::ofstream(source.archive, std::ios::binary) << *archive;
  }

  // Installs `version` of `product` with the manager alone and lets the adapter adopt it.
  void Installed(const std::string& product, const std::string& version) {
    Publish(version);
    ASSERT_FALSE(manager.Update(kBg, product));
    ASSERT_TRUE(adapter.Resolve(kBg, product).ok());
  }
  void Wait(const std::string& product) {
    for (int i = 0; i < 1000; ++i) {
      base::Result<binaries::Status> st = service.Call(kBg, "status", product);
      if (st.ok() && !st->Busy) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << product << " still busy";
  }

  testing_support::TempDir dir;
  binaries::testing_fakes::FakeSource source;
  binaries::Manager manager{dir.path() + "/binaries", source};
  binaries::RuntimeAdapter adapter{dir.path() + "/binaries"};
  BlockingRuntime netbird{provider::kNetBird};
  provider::MultiSelection multi{dir.path(), {&netbird}};
  binaries::Service service{manager, BinaryHook(multi, adapter, {provider::kNetBird})};
};

TEST_F(BinaryHookTest, ARunningProviderSwitchesAndStatusNeverWaits) {
  Installed("netbird", "2026.1.3");
  connector::Request request;
  request.Provider = provider::kNetBird;
  const base::Error connected = multi.Connect(kBg, request).error;
  ASSERT_FALSE(connected) << connected.message();
  netbird.calls.clear();
  service.CurrentVersion = [this](const std::string& product) { return adapter.SelectedVersion(product); };

  base::Notification restoring, release;
  netbird.before_restore = [&] {
    restoring.Notify();
    (void)release.WaitFor(10s);
  };
  Publish("2026.1.4");
  ASSERT_TRUE(service.Call(kBg, "update", "netbird").ok());
  ASSERT_TRUE(restoring.WaitFor(10s));
  // The switch holds the selection; the service answers at once, with the programs in use.
  const auto before = std::chrono::steady_clock::now();
  base::Result<binaries::Status> during = service.Call(kBg, "status", "netbird");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  ASSERT_TRUE(during.ok());
  EXPECT_TRUE(during->Busy);
  EXPECT_EQ(during->RuntimeVersion, "2026.1.4");  // committed before the restart
  EXPECT_EQ(multi.Status().Connections[3].State, connector::kStateConnecting);
  release.Notify();
  Wait("netbird");

  EXPECT_EQ(netbird.calls, (std::vector<std::string>{"stop", "restore"}));
  EXPECT_EQ(service.Call(kBg, "status", "netbird")->Phase, binaries::kPhaseReady);
  EXPECT_EQ(adapter.SelectedVersion("netbird"), "2026.1.4");
  EXPECT_EQ(multi.Status().Connections[3].State, connector::kStateConnected);
}

// A switch that fails leaves the provider on the programs before; after a restart of the daemon
// (a new service and adapter over the same files) the status still shows the difference and
// offers the update, which makes the switch again.
TEST_F(BinaryHookTest, AFailedSwitchIsOfferedAgainAfterARestart) {
  Installed("netbird", "2026.1.3");
  connector::Request request;
  request.Provider = provider::kNetBird;
  ASSERT_FALSE(multi.Connect(kBg, request).error);
  service.CurrentVersion = [this](const std::string& product) { return adapter.SelectedVersion(product); };
  int restores = 0;
  netbird.before_restore = [&] { netbird.restore_error = ++restores == 1 ? base::NewError("new programs refused") : base::OK(); };
  Publish("2026.1.4");
  ASSERT_TRUE(service.Call(kBg, "update", "netbird").ok());
  Wait("netbird");
  base::Result<binaries::Status> failed = service.Call(kBg, "status", "netbird");
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->Phase, binaries::kPhaseFailed);
  EXPECT_EQ(failed->Current, "2026.1.4");
  EXPECT_EQ(adapter.SelectedVersion("netbird"), "2026.1.3");

  binaries::RuntimeAdapter restarted_adapter{dir.path() + "/binaries"};
  binaries::Service restarted{manager, BinaryHook(multi, restarted_adapter, {provider::kNetBird})};
  restarted.CurrentVersion = [&](const std::string& product) { return restarted_adapter.SelectedVersion(product); };
  base::Result<binaries::Status> after = restarted.Call(kBg, "status", "netbird");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->RuntimeVersion, "2026.1.3");
  EXPECT_EQ(after->Current, "2026.1.4");
  EXPECT_TRUE(after->UpdateAvailable);
  ASSERT_TRUE(restarted.Call(kBg, "update", "netbird").ok());
  for (int i = 0; i < 1000 && restarted.Call(kBg, "status", "netbird")->Busy; ++i) std::this_thread::sleep_for(5ms);
  base::Result<binaries::Status> done = restarted.Call(kBg, "status", "netbird");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->Phase, binaries::kPhaseReady) << done->Error;
  EXPECT_EQ(restarted_adapter.SelectedVersion("netbird"), "2026.1.4");
  EXPECT_FALSE(done->UpdateAvailable);
  (void)restarted.Close();
}

TEST_F(BinaryHookTest, ProgramsNoProviderRunsAreSelectedAtOnce) {
  Installed("tailscale", "2026.1.3");
  // The same release again: the selection is already current, which is no failure.
  ASSERT_TRUE(service.Call(kBg, "update", "tailscale").ok());
  Wait("tailscale");
  EXPECT_EQ(service.Call(kBg, "status", "tailscale")->Phase, binaries::kPhaseReady)
      << service.Call(kBg, "status", "tailscale")->Error;

  Publish("2026.1.4");
  ASSERT_TRUE(service.Call(kBg, "update", "tailscale").ok());
  Wait("tailscale");
  EXPECT_EQ(service.Call(kBg, "status", "tailscale")->Phase, binaries::kPhaseReady)
      << service.Call(kBg, "status", "tailscale")->Error;
  EXPECT_EQ(adapter.SelectedVersion("tailscale"), "2026.1.4");
  EXPECT_TRUE(netbird.calls.empty());
  ASSERT_TRUE(service.Call(kBg, "rollback", "tailscale").ok());
  Wait("tailscale");
  EXPECT_EQ(adapter.SelectedVersion("tailscale"), "2026.1.3");
}

}  // namespace
}  // namespace linkd
