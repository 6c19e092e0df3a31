/*
 * Drives EntryGate against a real cache file in a temporary directory, with the clock and DSM's
 * answer replaced. The fixture's callback counts its calls in asked, which is how the tests tell a
 * cached answer from a fresh one. Tests move time by changing clock.now, change the caller through
 * next->identity, and steer the answer through grant and failing. The cache methods are also
 * called directly, to check pruning, rejection of bad files and writes from two processes.
 */
#include "dsm/gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/strings.h"
#include "dsm/errors.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace dsm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class ManualClock : public base::Clock {
 public:
  base::Time Now() const override { return base::Time::FromUnix(now.load()); }
  std::atomic<int64_t> now{1800000000};
};

// The gate shares this object with the test, so changing identity between calls changes who the
// next request comes from.
class FixedAuth : public api::Authenticator {
 public:
  base::Result<api::Identity> Authenticate(const api::Request&) override { return identity; }
  api::Identity identity{"alice", false};
};

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    next = std::make_shared<FixedAuth>();
    auto made = NewEntryGate(next, "app-privilege", "Corvane", dir.path());
    ASSERT_TRUE(made.ok());
    // The factory returns the interface; the cast reaches the clock and callback members that the
    // tests replace.
    gate = std::dynamic_pointer_cast<EntryGate>(*made);
    ASSERT_TRUE(gate);
    gate->now = &clock;
    gate->allowed = [this](const base::Context&, const std::string& user, const std::string& app,
                           const std::string& address) -> base::Result<bool> {
      ++asked;
      EXPECT_EQ(app, "SYNO.SDS.Corvane.Instance");
      EXPECT_EQ(address, "192.0.2.7");
      if (failing) return ErrAppPrivilegeUnverified;
      return user == "alice" ? grant : false;
    };
    // The callback expects the address without this port, so requests from one host share a cache
    // entry whatever port they use.
    request.remoteAddr = "192.0.2.7:50000";
  }
  std::string CachePath() const { return dir.path() + "/entry/entry-cache.json"; }

  testing_support::TempDir dir;
  ManualClock clock;
  std::shared_ptr<FixedAuth> next;
  std::shared_ptr<EntryGate> gate;
  api::Request request;
  std::atomic<int> asked{0};
  bool grant = true;
  bool failing = false;
};

TEST_F(GateTest, AnswersAreRememberedForThirtySeconds) {
  ASSERT_TRUE(gate->Authenticate(request).ok());
  // The first answer is stamped T. At T+29 it still counts and asked stays 1; one second later its
  // age is 30, and a second question follows.
  clock.now += 29;
  ASSERT_TRUE(gate->Authenticate(request).ok());
  EXPECT_EQ(asked, 1);
  clock.now += 1;
  ASSERT_TRUE(gate->Authenticate(request).ok());
  EXPECT_EQ(asked, 2);
  struct stat st {};
  ASSERT_EQ(::stat(CachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A refusal is remembered like a grant; a failed question is not remembered at all.
  next->identity.User = "bob";
  EXPECT_EQ(gate->Authenticate(request).error(), ErrAppPrivilegeDenied);
  // This second refusal comes from the cache: asked goes from 2 to 3 over both calls.
  EXPECT_EQ(gate->Authenticate(request).error(), ErrAppPrivilegeDenied);
  EXPECT_EQ(asked, 3);
  next->identity.User = "carol";
  failing = true;
  EXPECT_EQ(gate->Authenticate(request).error(), ErrAppPrivilegeUnverified);
  // With nothing stored after a failure, both calls ask, taking asked from 3 to 5.
  EXPECT_EQ(gate->Authenticate(request).error(), ErrAppPrivilegeUnverified);
  EXPECT_EQ(asked, 5);
  // Administrators pass without a question.
  next->identity = {"root", true};
  ASSERT_TRUE(gate->Authenticate(request).ok());
  EXPECT_EQ(asked, 5);
}

TEST_F(GateTest, TheCacheFileKeepsTheNewestCountingEntries) {
  decisionCache cache;
  // Ages run from 29 seconds down to 1, so all 300 entries count and only the size limit can
  // remove any. Seconds 0 to 9 of the cycle get 11 entries each, the others 10.
  for (int i = 0; i < 300; ++i) cache["k" + std::to_string(i)] = {i % 2 == 0, clock.now - 29 + i % 29};
  cache["future"] = {true, clock.now + 5};
  // Exactly 30 seconds old, the first age that no longer counts.
  cache["old"] = {true, clock.now - 30};
  gate->writeCache(cache, clock.now);
  base::Result<decisionCache> read = gate->readCache();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->size(), 256u);
  EXPECT_FALSE(read->count("future"));
  EXPECT_FALSE(read->count("old"));
  int64_t oldest = clock.now;
  for (const auto& entry : *read) oldest = std::min(oldest, entry.second.at);
  // 300 entries over 29 seconds, about 11 a second: the 44 of the four oldest seconds go.
  EXPECT_EQ(oldest, clock.now - 25);

  // An entry from the future is not believed: DSM is asked.
  const std::string key = base::Sha256Hex(std::string("alice") + '\0' + "SYNO.SDS.Corvane.Instance" + '\0' + "192.0.2.7");
  gate->writeCache({}, clock.now);
  // The planted entry is a refusal while the callback grants, so a successful sign-in proves that
  // the entry was passed over.
  std::ofstream(CachePath()) << Json{{key, {{"allowed", false}, {"at", clock.now + 10}}}}.dump();
  ASSERT_TRUE(gate->Authenticate(request).ok());
  EXPECT_EQ(asked, 1);
}

TEST_F(GateTest, UnreadableCachesAreEmptyAndReplaced) {
  // Each case plants something readCache must reject; the following sign-in must then leave a
  // regular file holding just its own answer.
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"corrupt", [&] { std::ofstream(CachePath()) << "{\"k\":{\"allowed\":1,\"at\":0}}"; }},
      {"not JSON", [&] { std::ofstream(CachePath()) << "{"; }},
      {"a link", [&] {
         // The target is itself a valid empty cache, so the rejection can come only from the link.
         // The last check of the test shows that the replacement did not write through it.
         std::ofstream(dir.path() + "/elsewhere.json") << "{}";
         fs::create_symlink(dir.path() + "/elsewhere.json", CachePath());
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(CachePath().c_str(), 0600), 0); }},
      {"10 MB", [&] { std::ofstream(CachePath()) << "{\"x\":\"" << std::string(10 << 20, 'a') << "\"}"; }},
  };
  for (const Case& c : cases) {
    // The first case runs before the gate has written anything, so the directory has to be made
    // here.
    fs::create_directories(dir.path() + "/entry");
    fs::remove(CachePath());
    c.make();
    EXPECT_FALSE(gate->readCache().ok()) << c.name;
    clock.now += 60;
    ASSERT_TRUE(gate->Authenticate(request).ok()) << c.name;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(CachePath()))) << c.name;
    EXPECT_EQ(gate->readCache()->size(), 1u) << c.name;
  }
  EXPECT_EQ(testing_support::ReadFile(dir.path() + "/elsewhere.json"), "{}");
}

TEST_F(GateTest, TwoProcessesWritingAtOnceLeaveOneWholeFile) {
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    // The children inherit the gate and its path. Each writes 50 keys with its own prefix and
    // leaves through _exit, which skips the exit handlers inherited from the test process.
    const pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0; i < 100; ++i) {
        decisionCache cache;
        for (int k = 0; k < 50; ++k) cache[std::to_string(p) + "-" + std::to_string(k)] = {true, clock.now};
        gate->writeCache(cache, clock.now);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  int reads = 0;
  for (bool running = true; running;) {
    running = false;
    // waitpid gives 0 while a child runs. For one already reaped it gives -1, which also counts as
    // ended, so polling it again is harmless.
    for (pid_t c : children) running = running || ::waitpid(c, nullptr, WNOHANG) == 0;
    // The file may not exist before the first write. This check runs once more after both children
    // have ended, so at least one read sees a finished file.
    if (fs::exists(CachePath())) {
      EXPECT_TRUE(gate->readCache().ok());
      ++reads;
    }
  }
  EXPECT_GT(reads, 0);
  // Writers replace the file without merging, so the last one leaves its own 50 entries, not 100.
  EXPECT_EQ(gate->readCache()->size(), 50u);
}

TEST(EntryGate, ModesAndConstruction) {
  auto next = std::make_shared<FixedAuth>();
  testing_support::TempDir dir;
  auto bare = NewEntryGate(next, "", "Corvane", dir.path());
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->get(), next.get());
  EXPECT_EQ(NewEntryGate(nullptr, "admin-only", "Corvane", dir.path()).error().message(), "entry gate needs an authenticator");
  EXPECT_EQ(NewEntryGate(next, "open", "Corvane", dir.path()).error().message(), "unknown entry mode \"open\"");
  // In turn: too short, a leading digit, a character outside letters and digits, and empty.
  for (const char* id : {"C", "1Corvane", "Cor-vane", ""}) {
    EXPECT_EQ(NewEntryGate(next, "admin-only", id, dir.path()).error().message(),
              std::string("invalid package ID ") + base::Quote(id));
  }

  auto admin_only = NewEntryGate(next, "admin-only", "Corvane", dir.path());
  ASSERT_TRUE(admin_only.ok());
  api::Request request;
  request.remoteAddr = "192.0.2.7:1";
  EXPECT_EQ((*admin_only)->Authenticate(request).error(), ErrAdministratorRequired);
  next->identity.Admin = true;
  EXPECT_TRUE((*admin_only)->Authenticate(request).ok());
  // The admin-only mode decides without the cache, so its directory is not created.
  EXPECT_FALSE(fs::exists(dir.path() + "/entry"));
}

}  // namespace
}  // namespace dsm
