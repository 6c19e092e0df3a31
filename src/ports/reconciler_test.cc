#include "ports/reconciler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "connector/private_file.h"
#include "provider/errors.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace ports {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const base::Context kBg = base::Context::Background();

// Two owners, each with its own key; records every application, joined or to one owner.
class FakeApplier : public Applier {
 public:
  base::Error Apply(const base::Context&, const Plan& plan) override {
    applies.push_back(plan);
    return apply_error;
  }
  base::Error Revoke(const base::Context&) override {
    ++revokes;
    return revoke_error;
  }
  std::vector<Owner> Owners() override { return {{"tailscale", tailscale_key}, {"ipv6", ipv6_key}}; }
  base::Error ApplyTo(const base::Context&, const std::string& owner, const Plan& plan) override {
    owner_applies.emplace_back(owner, plan);
    return apply_to_error;
  }
  std::vector<Plan> applies;
  std::vector<std::pair<std::string, Plan>> owner_applies;
  int revokes = 0;
  std::string tailscale_key = "tailscale:true:1", ipv6_key = "ipv6:true:1";
  base::Error apply_error, revoke_error, apply_to_error;
};

class ReconcilerTest : public ::testing::Test {
 protected:
  ReconcilerTest() : store(dir.path(), Running), dsm(dir.path() + "/DSM.json"), rec(store, &dsm, &applier) {
    std::ofstream(dir.path() + "/DSM.json") << R"({"version":1,"port":5000,"ssl":{"port":5001}})";
    rec.Debounce = 250ms;
  }
  Reconciler::StepResult At(std::chrono::milliseconds offset) { return rec.Step(kBg, t0 + offset); }

  testing_support::TempDir dir;
  Store store;
  DatastoreDetector dsm;
  FakeApplier applier;
  Reconciler rec;
  Clock::time_point t0 = Clock::now();
};

TEST_F(ReconcilerTest, AdditionsWaitForTheDebounceRemovalsDoNot) {
  auto r = At(0ms);
  EXPECT_EQ(r.snapshot.MappingState, kApplied);
  ASSERT_EQ(applier.applies.size(), 1u);  // the baseline: an empty plan
  EXPECT_TRUE(applier.applies[0].Mappings.empty());

  ASSERT_TRUE(store.SetDSM(kBg, &dsm, "dsm-https", true, true).ok());
  EXPECT_EQ(At(5000ms).snapshot.MappingState, kDebouncing);
  EXPECT_EQ(applier.applies.size(), 1u);
  r = At(10000ms);
  EXPECT_EQ(r.snapshot.MappingState, kApplied);
  ASSERT_EQ(applier.applies.size(), 2u);
  EXPECT_EQ(applier.applies[1].Mappings.size(), 1u);

  ASSERT_TRUE(store.SetDSM(kBg, &dsm, "dsm-https", false, false).ok());
  r = At(15000ms);
  EXPECT_EQ(r.snapshot.MappingState, kApplied);
  ASSERT_EQ(applier.applies.size(), 3u);  // withdrawn on the first tick
  EXPECT_TRUE(applier.applies[2].Mappings.empty());
}

TEST_F(ReconcilerTest, AnOwnerChangeReappliesToThatOwnerOnly) {
  ASSERT_TRUE(store.SetDSM(kBg, &dsm, "dsm-http", true, true).ok());
  (void)At(0ms);
  (void)At(5000ms);
  ASSERT_EQ(applier.applies.size(), 2u);
  ASSERT_EQ(applier.applies.back().Mappings.size(), 1u);
  const Plan published = applier.applies.back();

  // IPv6 connected again: it alone gets what is published, with no empty phase in between,
  // and Tailscale is not touched.
  applier.ipv6_key = "ipv6:true:2";
  auto r = At(10000ms);
  EXPECT_EQ(r.snapshot.MappingState, kApplied);
  EXPECT_EQ(applier.applies.size(), 2u);
  EXPECT_EQ(applier.revokes, 0);
  ASSERT_EQ(applier.owner_applies.size(), 1u);
  EXPECT_EQ(applier.owner_applies[0].first, "ipv6");
  EXPECT_EQ(applier.owner_applies[0].second, published);

  // An owner that publishes nothing now (disconnected) is no failure while another still
  // takes the plan: all are asked again with what is applied.
  applier.tailscale_key = "tailscale:false:2";
  applier.apply_to_error = ErrIntegrationPending;
  r = At(15000ms);
  EXPECT_EQ(r.snapshot.MappingState, kApplied);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(applier.revokes, 0);
  EXPECT_EQ(applier.applies.back(), published);

  // A real failure of that owner takes the failure path: everything withdrawn, new baseline.
  applier.ipv6_key = "ipv6:true:3";
  applier.apply_to_error = base::NewError("provider refused");
  r = At(20000ms);
  EXPECT_EQ(r.error, ErrNotApplied);
  EXPECT_EQ(r.snapshot.MappingState, kNeedsAttention);
  EXPECT_EQ(applier.revokes, 1);
}

TEST_F(ReconcilerTest, AnOwnerConnectingWhileNoneOwnedMappingsIsNotEmptied) {
  ASSERT_TRUE(store.SetDSM(kBg, &dsm, "dsm-http", true, true).ok());
  applier.apply_error = ErrIntegrationPending;  // no provider owns mappings yet
  EXPECT_EQ(At(0ms).snapshot.MappingState, kPendingProvider);
  EXPECT_EQ(At(5000ms).snapshot.MappingState, kPendingProvider);
  const size_t before = applier.applies.size();

  // IPv6 connects and publishes the resolved ports itself; the next step hands it the same
  // plan, with no empty plan before it.
  applier.apply_error = base::OK();
  applier.ipv6_key = "ipv6:true:2";
  auto r = At(10000ms);
  EXPECT_EQ(r.snapshot.MappingState, kApplied);
  EXPECT_EQ(applier.applies.size(), before);
  ASSERT_EQ(applier.owner_applies.size(), 1u);
  EXPECT_EQ(applier.owner_applies[0].first, "ipv6");
  EXPECT_EQ(applier.owner_applies[0].second.Mappings.size(), 1u);
  EXPECT_EQ(At(15000ms).snapshot.MappingState, kApplied);
}

TEST_F(ReconcilerTest, TheLastOwnerLeavingIsPendingNotApplied) {
  ASSERT_TRUE(store.SetDSM(kBg, &dsm, "dsm-http", true, true).ok());
  (void)At(0ms);
  ASSERT_EQ(At(5000ms).snapshot.MappingState, kApplied);
  // Tailscale, the only owner, is disconnected: it answers that it publishes nothing, and so
  // does everyone when asked again.
  applier.tailscale_key = "tailscale:false:2";
  applier.apply_to_error = ErrIntegrationPending;
  applier.apply_error = ErrIntegrationPending;
  const auto r = At(10000ms);
  EXPECT_EQ(r.snapshot.MappingState, kPendingProvider);
  EXPECT_EQ(r.error, ErrIntegrationPending);
}

TEST_F(ReconcilerTest, AChangedOwnerIsHandedEvenAnEmptyPlan) {
  // Nothing is published yet by the owner that exists; IPv6 connects and publishes a service
  // that is disabled before the next step: that step takes it away again.
  (void)At(0ms);
  applier.ipv6_key = "ipv6:true:2";
  (void)At(5000ms);
  ASSERT_EQ(applier.owner_applies.size(), 1u);
  EXPECT_EQ(applier.owner_applies[0].first, "ipv6");
  EXPECT_TRUE(applier.owner_applies[0].second.Mappings.empty());
}

TEST_F(ReconcilerTest, AnOwnerChangeStillWithdrawsFirstAndDebouncesAdditions) {
  ASSERT_TRUE(store.SetDSM(kBg, &dsm, "dsm-http", true, true).ok());
  (void)At(0ms);
  (void)At(5000ms);
  // In one step: DSM HTTP removed, DSM HTTPS added, and IPv6 restarted.
  ASSERT_TRUE(store.SetDSM(kBg, &dsm, "dsm-http", false, false).ok());
  ASSERT_TRUE(store.SetDSM(kBg, &dsm, "dsm-https", true, true).ok());
  applier.ipv6_key = "ipv6:true:2";
  auto r = At(10000ms);
  EXPECT_EQ(r.snapshot.MappingState, kDebouncing);
  EXPECT_TRUE(applier.applies.back().Mappings.empty());  // the removal, at once
  ASSERT_EQ(applier.owner_applies.size(), 1u);           // and IPv6 is handed what is left
  EXPECT_TRUE(applier.owner_applies[0].second.Mappings.empty());
  r = At(15000ms);
  EXPECT_EQ(r.snapshot.MappingState, kApplied);
  ASSERT_EQ(applier.applies.back().Mappings.size(), 1u);
  EXPECT_EQ(applier.applies.back().Mappings[0].ID, "dsm-https");
}

TEST_F(ReconcilerTest, FailedApplications) {
  applier.apply_error = ErrIntegrationPending;
  auto r = At(0ms);
  EXPECT_EQ(r.error, ErrIntegrationPending);
  EXPECT_EQ(r.snapshot.MappingState, kPendingProvider);
  EXPECT_EQ(applier.revokes, 1);

  applier.apply_error = base::NewError("provider refused");
  r = At(5000ms);
  EXPECT_EQ(r.error, ErrNotApplied);
  EXPECT_EQ(r.snapshot.MappingState, kNeedsAttention);
  applier.revoke_error = base::NewError("still published");
  r = At(10000ms);
  EXPECT_EQ(r.snapshot.MappingState, kCleanupRequired);
}

TEST_F(ReconcilerTest, UndetectedDSMNeedsAttention) {
  std::ofstream(dir.path() + "/DSM.json") << "{}";
  EXPECT_EQ(At(0ms).snapshot.MappingState, kNeedsAttention);
}

TEST_F(ReconcilerTest, ObservationOverlay) {
  // The app's view: the observation counts only while its daemon runs.
  bool alive = true;
  const Store app(dir.path(), [&alive] { return alive; });
  const auto state = [&](bool running) {
    alive = running;
    return app.List(kBg, &dsm)->MappingState;
  };
  ASSERT_TRUE(store.SetDSM(kBg, &dsm, "dsm-http", true, true).ok());
  EXPECT_EQ(state(true), kPendingProvider);  // none recorded yet
  EXPECT_EQ(state(false), kPendingProvider);
  (void)At(0ms);
  auto r = At(5000ms);
  ASSERT_EQ(r.snapshot.MappingState, kApplied);
  ASSERT_FALSE(store.RecordObservation(kBg, r.snapshot));
  EXPECT_EQ(state(true), kApplied);
  EXPECT_EQ(state(false), kNeedsAttention);
  EXPECT_EQ(Store(dir.path(), Liveness{}).List(kBg, &dsm)->MappingState, kNeedsAttention) << "cannot be told";

  ASSERT_TRUE(store.SetDSM(kBg, &dsm, "dsm-https", false, false).ok());  // a newer revision
  EXPECT_EQ(state(true), kPendingProvider);
  EXPECT_EQ(state(false), kNeedsAttention);

  Snapshot checking = r.snapshot;
  checking.MappingState = "checking";
  EXPECT_EQ(store.RecordObservation(kBg, checking), ErrInvalid);

  // Written long ago (or "in the future" after the clock was set back): current while the
  // daemon runs, since it writes only what changed.
  Observation old;
  old.State = kApplied;
  old.Revision = store.List(kBg, &dsm)->Revision;
  old.Plan = store.List(kBg, &dsm)->Plan;
  for (const auto age : {-16s, -86400s, 0s, 3600s}) {
    old.CheckedAt = base::SystemClock().Now().Add(age);
    ASSERT_FALSE(atomicSave(dir.path() + "/ports-observation.json", json::Encode(old)));
    EXPECT_EQ(state(true), kApplied) << age.count();
    EXPECT_EQ(state(false), kNeedsAttention) << age.count();
  }

  // The schema is required, not assumed.
  json::Value without = json::Value::parse(json::Encode(old));
  without.erase("schema");
  ASSERT_FALSE(atomicSave(dir.path() + "/ports-observation.json", without.dump()));
  EXPECT_EQ(state(true), kNeedsAttention);
  EXPECT_EQ(state(false), kNeedsAttention);

  // A previous run's observation, forgotten at start: nothing observed yet.
  ASSERT_FALSE(store.ForgetObservation());
  ASSERT_FALSE(store.ForgetObservation()) << "already gone";
  EXPECT_EQ(state(true), kPendingProvider);
}

TEST_F(ReconcilerTest, TheRecorderWritesOnlyWhatChanged) {
  const std::string file = dir.path() + "/ports-observation.json";
  const auto written = [&] {
    const bool there = std::filesystem::exists(file);
    std::filesystem::remove(file);
    return there;
  };
  ObservationRecorder recorder(store);
  ASSERT_TRUE(store.SetDSM(kBg, &dsm, "dsm-http", true, true).ok());
  Snapshot s = *store.List(kBg, &dsm);
  s.MappingState = kDebouncing;
  struct Case {
    const char* what;
    std::function<void(Snapshot&)> change;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"the first", [](Snapshot&) {}, true},
      {"the same again", [](Snapshot&) {}, false},
      {"another state", [](Snapshot& x) { x.MappingState = kApplied; }, true},
      {"entries alone (the plan and the rest unchanged)", [](Snapshot& x) { x.Entries.clear(); }, false},
      {"another plan", [](Snapshot& x) { x.Plan.Mappings.clear(); }, true},
      {"the same plan again", [](Snapshot&) {}, false},
  };
  for (const Case& c : cases) {
    c.change(s);
    ASSERT_FALSE(recorder.Record(kBg, s)) << c.what;
    EXPECT_EQ(written(), c.writes) << c.what;
  }
  // The settings moved on before the step's snapshot was recorded: nothing written, and the
  // snapshot of the new revision is written even if it observes the same.
  ASSERT_TRUE(store.SetDSM(kBg, &dsm, "dsm-https", true, true).ok());
  ASSERT_FALSE(recorder.Record(kBg, s));
  EXPECT_FALSE(written());
  s.Revision = store.List(kBg, &dsm)->Revision;
  ASSERT_FALSE(recorder.Record(kBg, s));
  EXPECT_TRUE(written());
  // A step with an invalid state is refused and forgets nothing.
  Snapshot bad = s;
  bad.MappingState = "checking";
  EXPECT_EQ(recorder.Record(kBg, bad), ErrInvalid);
  ASSERT_FALSE(recorder.Record(kBg, s));
  EXPECT_FALSE(written());
}

TEST_F(ReconcilerTest, ResolvedSourceListsPlannedAndKnownPorts) {
  ASSERT_TRUE(store.SetDSM(kBg, &dsm, "dsm-https", true, true).ok());
  Input off;
  off.Name = "off";
  off.Protocol = "tcp";
  off.Port = 22;
  ASSERT_TRUE(store.Upsert(kBg, &dsm, off).ok());
  std::ofstream(dir.path() + "/DSM.json") << R"({"version":1,"port":5000,"ssl":{"port":22}})";
  ResolvedSource src(store, &dsm);
  auto resolved = src.ResolvePorts(kBg);
  ASSERT_TRUE(resolved.ok());
  ASSERT_EQ(resolved->size(), 1u);  // DSM HTTPS, now on port 22
  EXPECT_EQ((*resolved)[0], (provider::ResolvedPort{"dsm-https", {22, "https", 22}}));
  auto known = src.KnownPorts(kBg);
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(known->size(), 3u);  // both DSM entries and the disabled, conflicting custom one
  EXPECT_EQ(src.Ports(kBg)->size(), 1u);
  std::ofstream(dir.path() + "/DSM.json") << "{}";
  EXPECT_EQ(src.ResolvePorts(kBg).error(), ErrNotDetected);
}

class FakeSelection : public MappingSelection {
 public:
  std::string PortEpoch() override { return "ipv6:true:3"; }
  base::Error ReplacePorts(const base::Context&, const std::vector<provider::ResolvedPort>& p) override {
    replaced = p;
    return replace_error;
  }
  base::Error WithdrawPorts(const base::Context&) override {
    ++withdrawn;
    return base::OK();
  }
  std::string PortEpochFor(const std::string& id) override { return id + ":false:0"; }
  base::Error ReplacePortsFor(const base::Context&, const std::string& id,
                              const std::vector<provider::ResolvedPort>& p) override {
    replaced_for = id;
    replaced = p;
    return replace_error;
  }
  std::string replaced_for;
  std::vector<provider::ResolvedPort> replaced;
  base::Error replace_error;
  int withdrawn = 0;
};

TEST(SelectingApplier, HandsPlansToTheSelection) {
  FakeSelection sel;
  SelectingApplier a(&sel);
  EXPECT_EQ(a.OwnershipKey(), "ipv6:true:3");
  Plan plan{{Mapping{"dsm-https", "https", 5001, "dsm", "127.0.0.1"}}};
  ASSERT_FALSE(a.Apply(kBg, plan));
  EXPECT_EQ(sel.replaced, (std::vector<provider::ResolvedPort>{{"dsm-https", {5001, "https", 5001}}}));
  sel.replace_error = provider::ErrNotMappingOwner;
  EXPECT_EQ(a.Apply(kBg, plan), ErrIntegrationPending);
  plan.Mappings[0].TargetHost = "0.0.0.0";
  EXPECT_EQ(a.Apply(kBg, plan), ErrInvalid);
  ASSERT_FALSE(a.Revoke(kBg));
  EXPECT_EQ(sel.withdrawn, 1);

  // Every provider is an owner keyed by its own epoch; one owner's application reaches it alone.
  const std::vector<Owner> owners = a.Owners();
  ASSERT_EQ(owners.size(), 4u);
  EXPECT_EQ(owners[1].ID, "tailscale");
  EXPECT_EQ(owners[1].Key, "tailscale:false:0");
  plan.Mappings[0].TargetHost = "127.0.0.1";
  sel.replace_error = base::OK();
  ASSERT_FALSE(a.ApplyTo(kBg, "ipv6", plan));
  EXPECT_EQ(sel.replaced_for, "ipv6");
  sel.replace_error = provider::ErrNotMappingOwner;
  EXPECT_EQ(a.ApplyTo(kBg, "netbird", plan), ErrIntegrationPending);

  SelectingApplier none(nullptr);
  EXPECT_TRUE(none.Owners().empty());
  EXPECT_EQ(none.OwnershipKey(), "unavailable");
  EXPECT_EQ(none.Apply(kBg, Plan{}), ErrIntegrationPending);
  EXPECT_FALSE(none.Revoke(kBg));
}

TEST_F(ReconcilerTest, RunStepsUntilCancelledThenWithdraws) {
  EXPECT_EQ(rec.Run(kBg, 0ms), ErrInvalid);
  std::vector<std::string> states;
  rec.OnStatus = [&](const Snapshot& s, const base::Error&) { states.push_back(s.MappingState); };
  auto [ctx, cancel] = base::WithTimeout(kBg, 120ms);
  EXPECT_FALSE(rec.Run(ctx, 50ms));
  cancel.Cancel();
  ASSERT_GE(states.size(), 2u);  // the first step, any ticks, then the withdrawal
  EXPECT_EQ(states.front(), kApplied);
  EXPECT_EQ(states.back(), kNeedsAttention);
  EXPECT_EQ(applier.revokes, 1);
}

}  // namespace
}  // namespace ports
