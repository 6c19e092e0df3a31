/*
 * Checks the order in which managedSelection calls its parts, using fakes that do no real work.
 * The fake selection, binary service and checker append a line to one vector owned by the test, so
 * a single comparison shows the order across all of them. Each test passes null for the parts it
 * leaves out, which also exercises the null branches.
 */
#include "cmd/linkd/managed_selection.h"

#include <gtest/gtest.h>

#include "connector/errors.h"

namespace linkd {
namespace {

class RecordingSelection : public lifecycleSelection {
 public:
  connector::StatusResult Connect(const base::Context&, const connector::Request& r) override {
    calls.push_back("connect " + r.Provider);
    return {};
  }
  connector::StatusResult Disconnect() override {
    calls.push_back("disconnect");
    return {};
  }
  base::Error Restore(const base::Context&) override {
    calls.push_back("restore");
    return {};
  }
  connector::Status Status() override { return {}; }
  base::Error Stop() override {
    calls.push_back("stop");
    return {};
  }
  // A reference, so the test's vector must be declared before this object and outlive it.
  std::vector<std::string>& calls;
  explicit RecordingSelection(std::vector<std::string>& c) : calls(c) {}
};

class ScopedSelection : public RecordingSelection {
 public:
  using RecordingSelection::RecordingSelection;
  // With true here, managedSelection resets the provider's check before forwarding; with the
  // inherited answer it would skip the reset.
  bool HasDisconnectProvider() const override { return true; }
  connector::StatusResult DisconnectProvider(const std::string& p) override {
    calls.push_back("disconnect " + p);
    return {};
  }
};

class FakeBinaries : public BinaryService {
 public:
  explicit FakeBinaries(std::vector<std::string>& c) : calls(c) {}
  base::Error Close() override {
    calls.push_back("close binaries");
    return error;
  }
  std::vector<std::string>& calls;
  // Stays OK unless a test sets it; Close records its call even when it returns a failure.
  base::Error error;
};

class FakeChecker : public ConnectionChecker {
 public:
  explicit FakeChecker(std::vector<std::string>& c) : calls(c) {}
  void Reset(const std::string& p) override { calls.push_back("reset check [" + p + "]"); }
  connector::CheckResult Check(const base::Context&, const std::string& p) override {
    calls.push_back("check " + p);
    connector::CheckResult r;
    r.Provider = p;
    r.State = connector::kCheckOK;
    return r;
  }
  std::vector<std::string>& calls;
};

// A connect resets its provider's check first (no provider is Cloudflare); a disconnect resets
// every provider it covers.
TEST(ManagedSelection, ConnectsAndDisconnectsResetTheChecksFirst) {
  std::vector<std::string> calls;
  RecordingSelection sel(calls);
  FakeChecker checker(calls);
  managedSelection m(sel, nullptr, &checker);
  connector::Request r;
  (void)m.Connect(base::Context::Background(), r);
  r.Provider = "tailscale";
  (void)m.Connect(base::Context::Background(), r);
  // The request is forwarded unchanged: an empty provider resets "cloudflare" but still reaches
  // the selection as "connect " with nothing after it.
  EXPECT_EQ(calls, (std::vector<std::string>{"reset check [cloudflare]", "connect ", "reset check [tailscale]",
                                             "connect tailscale"}));
  EXPECT_EQ(m.Check(base::Context::Background(), "ipv6").result.State, connector::kCheckOK);

  calls.clear();
  (void)m.Disconnect();
  // The resets follow the order of connector::kProviders, so a change to that list changes this
  // expectation.
  EXPECT_EQ(calls, (std::vector<std::string>{"reset check [cloudflare]", "reset check [tailscale]", "reset check [ipv6]",
                                             "reset check [netbird]", "disconnect"}));
  ScopedSelection scoped(calls);
  managedSelection s(scoped, nullptr, &checker);
  calls.clear();
  (void)s.DisconnectProvider("ipv6");
  EXPECT_EQ(calls, (std::vector<std::string>{"reset check [ipv6]", "disconnect ipv6"}));
}

TEST(ManagedSelection, CapabilitiesAreForwardedOnlyWhenPresent) {
  std::vector<std::string> calls;
  RecordingSelection plain(calls);
  managedSelection m(plain, nullptr, nullptr);
  EXPECT_EQ(m.DisconnectProvider("ipv6").error, connector::ErrScopedDisconnectUnavailable);
  EXPECT_EQ(m.Forget(base::Context::Background(), "ipv6").error, connector::ErrForgetUnavailable);
  // Without a checker the call falls back to Controller::Check, which reports the error although
  // HasCheck() is true.
  EXPECT_EQ(m.Check(base::Context::Background(), "ipv6").error, connector::ErrChecksUnavailable);

  ScopedSelection scoped(calls);
  managedSelection s(scoped, nullptr, nullptr);
  EXPECT_FALSE(s.DisconnectProvider("ipv6").error);
  EXPECT_EQ(calls.back(), "disconnect ipv6");
}

TEST(ManagedSelection, StopClosesBinariesFirstAndKeepsTheSelectionWhenThatFails) {
  std::vector<std::string> calls;
  RecordingSelection sel(calls);
  FakeBinaries binaries(calls);
  managedSelection m(sel, &binaries, nullptr);
  binaries.error = base::NewError("binary job still running");
  // The close error comes back as it is, and Stop returns before reaching the selection, so a
  // later Stop can try again.
  EXPECT_EQ(m.Stop(), binaries.error);
  EXPECT_EQ(calls, std::vector<std::string>{"close binaries"});
  binaries.error = base::OK();
  EXPECT_FALSE(m.Stop());
  EXPECT_FALSE(m.Stop());  // repeatable
  // The failed call leaves one entry and each successful call adds two, which makes five: binaries
  // are closed again on every Stop.
  EXPECT_EQ(calls, (std::vector<std::string>{"close binaries", "close binaries", "stop", "close binaries", "stop"}));
}

}  // namespace
}  // namespace linkd
