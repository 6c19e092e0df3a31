/*
 * Tests the demo record on real files in temporary directories: revocation, interrupted saves, a
 * full disk and malformed input. The expected files are compared as exact text, so a change in
 * member order or in the omitted members fails here. A returned Error is true when something
 * failed, so ASSERT_FALSE on a call means that it succeeded. The crash and full-disk cases rely on
 * the testing_support helpers to run the code under those conditions.
 */
#include "app/connection/demo.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "testing/crash.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace appconn {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;

// The valid connected record. Several tests use it as a starting point, and two bad-file cases are
// built by appending to it.
const std::string kConnected = std::string(R"({"schema":1,"provider":"fake","connection":{"connected":true,"shareUrl":")") +
                               kDemoShareURL + R"("}})";

TEST(DemoState, RevocationClearsAConnectedDemo) {
  testing_support::TempDir dir;
  ASSERT_FALSE(RevokeLegacySimulation(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() + "/connection.json")) << "nothing to clear, nothing written";

  // A plain stream writes the file with the mode the umask leaves, so the 0600 expected at the end
  // has to come from the replacement, not from this setup.
  std::ofstream(dir.path() + "/connection.json") << kConnected;
  auto state = readConnection(dir.path());
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(json::Encode(viewOf(*state)),
            std::string(R"({"provider":"fake","state":"connected","simulation":true,"shareUrl":")") + kDemoShareURL + "\"}");

  // Another process holds the demo state for a moment: the revocation waits for it.
  base::Result<base::UniqueFd> held = base::LockFile(dir.path() + "/connection.lock");
  ASSERT_TRUE(held.ok());
  // The thread captures the lock by reference, so it must be joined before that goes out of scope.
  // It lets go after 100 ms, far inside the 30 seconds that the revocation is ready to wait.
  std::thread release([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held->Reset();
  });
  ASSERT_FALSE(RevokeLegacySimulation(dir.path()));
  release.join();
  EXPECT_EQ(ReadFile(dir.path() + "/connection.json"),
            R"({"schema":1,"provider":"fake","connection":{"connected":false,"shareUrl":""}})");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/connection.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // rfind with position 0 matches only at the start of the name, so 0 means the prefix is there
    // and any other result means it is not.
    EXPECT_NE(entry.path().filename().string().rfind(".connection-", 0), 0u) << "no temporary file left";
  }
}

// Each step gets a fresh directory with a saved disconnected record, then a save of the connected
// one is stopped at that step. The record must still parse, and a further change must succeed over
// the leftovers.
TEST(DemoState, ASaveStoppedAtAnyStepLeavesTheOldOrTheNewStateWhole) {
  const std::string disconnected = R"({"schema":1,"provider":"fake","connection":{"connected":false,"shareUrl":""}})";
  for (const base::ReplaceStep step : testing_support::kReplaceSteps) {
    SCOPED_TRACE(static_cast<int>(step));
    testing_support::TempDir dir;
    const std::string path = dir.path() + "/connection.json";
    ASSERT_FALSE(saveConnection(path, disconnected));
    ASSERT_EQ(testing_support::StopWriterAt(step, [&] { (void)saveConnection(path, kConnected); }),
              testing_support::kStoppedAtStep);
    auto state = readConnection(dir.path());
    ASSERT_TRUE(state.ok()) << state.error().message();
    // The rename is the dividing point: stopped at an earlier step, readers still see the
    // disconnected record; from kRenamed on they see the connected one.
    EXPECT_EQ(state->Connection.Connected, step >= base::ReplaceStep::kRenamed);
    // The next change goes through whatever the stopped save left behind.
    auto view = withConnection(base::Context::Background(), dir.path(), [](connectionState& s) -> base::Result<bool> {
      s.Connection.Connected = false;
      s.Connection.ShareURL.clear();
      return true;
    });
    ASSERT_TRUE(view.ok()) << view.error().message();
    EXPECT_EQ(ReadFile(path), disconnected);
  }
}

// The checks return numbers instead of using assertions, because the result reaches the test as
// the code that OnFullDisk returns.
TEST(DemoState, AFullDiskIsSettingsUnavailableAndKeepsTheState) {
  testing_support::TempDir dir;
  const std::string mnt = dir.path() + "/small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  auto connect = [](connectionState& s) -> base::Result<bool> {
    s.Connection.Connected = true;
    s.Connection.ShareURL = kDemoShareURL;
    return true;
  };
  // Counting on from 11, kOtherError is 12 and kStateChanged is 13, the numbers that the failure
  // message below explains.
  enum : int { kOK = 0, kSucceeded = 11, kOtherError, kStateChanged };
  const int code = testing_support::OnFullDisk(
      mnt,
      [&] {
        // The state file and the lock exist before the disk fills.
        return withConnection(base::Context::Background(), mnt, [](connectionState&) -> base::Result<bool> {
                 // Returning true without touching the state still forces a save, which is what
                 // puts the default record on the disk.
                 return true;
               }).ok();
      },
      [&]() -> int {
        auto view = withConnection(base::Context::Background(), mnt, connect);
        if (view.ok()) return kSucceeded;
        if (base::ErrorCode(view.error()) != "settings_unavailable") return kOtherError;
        auto state = readConnection(mnt);
        // Reading needs no new space, so the record must still load after the failed save, and
        // still be disconnected.
        if (!state.ok() || state->Connection.Connected) return kStateChanged;
        return kOK;
      });
  if (code == testing_support::kNoPrivateMount) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(code, kOK) << "76 setup, 11 saved on a full disk, 12 another error, 13 state changed";
}

// Both paths are tried on each bad file: the direct read and the revocation, which has to read
// before it clears. The final comparison proves that the refusal did not overwrite the content.
TEST(DemoState, BadFilesAreRefusedAndLeftAlone) {
  // Each entry breaks one rule of an otherwise valid record. The 4,097-byte one is the connected
  // record padded with spaces, so only its length, one byte over the limit, is wrong.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"an extra member", R"({"schema":1,"provider":"fake","connection":{"connected":false,"shareUrl":""},"x":1})"},
      {"an extra member inside", R"({"schema":1,"provider":"fake","connection":{"connected":false,"shareUrl":"","y":2}})"},
      {"another share address",
       R"({"schema":1,"provider":"fake","connection":{"connected":true,"shareUrl":"https://evil.example.net/"}})"},
      {"an address while disconnected",
       std::string(R"({"schema":1,"provider":"fake","connection":{"connected":false,"shareUrl":")") + kDemoShareURL + "\"}}"},
      {"schema 2", R"({"schema":2,"provider":"fake","connection":{"connected":false,"shareUrl":""}})"},
      {"another provider", R"({"schema":1,"provider":"tailscale","connection":{"connected":false,"shareUrl":""}})"},
      {"no connection", R"({"schema":1,"provider":"fake"})"},
      {"4,097 bytes", kConnected + std::string(4097 - kConnected.size(), ' ')},
      {"two objects", kConnected + kConnected},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    std::ofstream(dir.path() + "/connection.json") << c.content;
    EXPECT_FALSE(readConnection(dir.path()).ok()) << c.name;
    EXPECT_EQ(base::ErrorCode(RevokeLegacySimulation(dir.path())), "settings_unavailable") << c.name;
    EXPECT_EQ(ReadFile(dir.path() + "/connection.json"), c.content) << c.name;
  }

  testing_support::TempDir dir;
  std::ofstream(dir.path() + "/real.json") << kConnected;
  fs::create_symlink(dir.path() + "/real.json", dir.path() + "/connection.json");
  // The target is a valid record, so only the link itself can cause the refusal; the target must
  // stay connected.
  EXPECT_TRUE(RevokeLegacySimulation(dir.path())) << "a link";
  EXPECT_EQ(ReadFile(dir.path() + "/real.json"), kConnected);
  fs::remove(dir.path() + "/connection.json");
  // No writer ever opens this FIFO, so a blocking open in the revocation would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() + "/connection.json").c_str(), 0600), 0);
  EXPECT_TRUE(RevokeLegacySimulation(dir.path())) << "a FIFO";
}

}  // namespace
}  // namespace appconn
