/*
 * Runs real system programs through OSCommands and checks what callers rely on: the output of a
 * successful run, one error for every way to fail, the size limits, prompt cancellation, the
 * environment, and programs that stay running. Each test gets its own fixture, whose temporary
 * directory is the commands' Dir. Buffered runs go mostly through the Sh helper, which hands a
 * script to /bin/sh; the streaming tests pass a reader instead. The timed checks use bounds far
 * below the 30 s sleeps that they cut short.
 */
#include "provider/commands.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <thread>

#include "provider/errors.h"
#include "testing/unix_http.h"

namespace provider {
namespace {

using namespace std::chrono_literals;

const base::Context kBg = base::Context::Background();

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() { cmds.Dir = dir.path(); }
  base::Result<std::string> Sh(const std::string& script, const base::Context& ctx = kBg) {
    return cmds.Run(ctx, "/bin/sh", {"-c", script});
  }
  // Declared before cmds, so it is destroyed after it: the directory still exists while cmds is
  // torn down.
  testing_support::TempDir dir;
  OSCommands cmds;
};

TEST_F(CommandsTest, ReturnsTheOutputOfASuccessfulRun) {
  // The result must be "hello" alone, so what a program writes to standard error stays out of it.
  auto r = Sh("printf 'hello'; echo oops >&2");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "hello");
  // A name without a slash is found in the fixed PATH.
  auto t = cmds.Run(kBg, "printf", {"%s", "x"});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "x");
}

TEST_F(CommandsTest, FailuresAreUnavailableWithoutOutput) {
  // Three ways to fail: exit status 1 after plausible JSON, death by a signal, and 70000 bytes
  // against a cap of 65536. The first shows that good-looking output does not rescue a failed run.
  for (const std::string& script : {std::string("echo '{\"ok\":true}'; exit 1"), std::string("kill -9 $$"),
                                    std::string("head -c 70000 /dev/zero")}) {
    auto r = Sh(script);
    ASSERT_FALSE(r.ok()) << script;
    EXPECT_TRUE(base::Is(r.error(), ErrUnavailable));
  }
  EXPECT_TRUE(Sh("head -c 65536 /dev/zero").ok());  // exactly at the cap
  auto missing = cmds.Run(kBg, "/nonexistent/tool", {});
  EXPECT_TRUE(base::Is(missing.error(), ErrUnavailable));
}

TEST_F(CommandsTest, AProgramThatKeepsWritingDoesNotHang) {
  // Far beyond the cap and beyond a pipe's buffer: the run drains, fails, and returns.
  auto r = Sh("head -c 5000000 /dev/zero");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrUnavailable)) << r.error().message();
}

TEST_F(CommandsTest, OutputBeyondTheCapFailsASuccessfulProgram) {
  // Every program here exits 0, so the size alone decides the outcome.
  struct Case {
    size_t bytes;
    // Whether a run of that size succeeds: the limit itself still passes and one byte more fails.
    // Zero bytes is a success with an empty string.
    bool ok;
  } cases[] = {{0, true}, {kOutputLimit - 1, true}, {kOutputLimit, true}, {kOutputLimit + 1, false}, {70000, false}};
  for (const Case& c : cases) {
    auto r = Sh("head -c " + std::to_string(c.bytes) + " /dev/zero; exit 0");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.bytes);
    } else {
      ASSERT_FALSE(r.ok()) << c.bytes;
      EXPECT_TRUE(base::Is(r.error(), ErrUnavailable)) << c.bytes << ": " << r.error().message();
      EXPECT_EQ(r.error(), ErrUnavailable) << c.bytes;  // the sentinel itself, no detail added
    }
  }
}

TEST_F(CommandsTest, CancellationStopsTheProgramPromptly) {
  auto [ctx, cancel_handle] = base::WithCancel(kBg);
  // Before C++20 a lambda cannot capture a structured binding, so it captures this plain
  // reference.
  base::CancelHandle& cancel = cancel_handle;
  std::thread t([&cancel] {
    std::this_thread::sleep_for(50ms);
    cancel.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // With exec the shell becomes the sleep, so stopping the program leaves no child behind that
  // could hold the output open.
  auto r = Sh("exec sleep 30", ctx);
  // Joined before the checks, because destroying a thread that is still joinable terminates the
  // process.
  t.join();
  EXPECT_TRUE(base::Is(r.error(), ErrUnavailable));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(CommandsTest, TheEnvironmentIsExactlyTheFixedOnesThenEnv) {
  cmds.Env = {"NB_EXTRA=1"};
  auto r = cmds.Run(kBg, "/usr/bin/env", {});
  ASSERT_TRUE(r.ok());
  // The whole text is compared, so an inherited variable or a different order fails the test.
  EXPECT_EQ(*r, "PATH=/usr/bin:/bin\nHOME=" + dir.path() + "\nTS_NO_LOGS_NO_SUPPORT=true\nNB_EXTRA=1\n");
  // Dir is the working directory as well as HOME.
  auto pwd = cmds.Run(kBg, "/bin/pwd", {});
  ASSERT_TRUE(pwd.ok());
  EXPECT_EQ(*pwd, dir.path() + "\n");
}

TEST_F(CommandsTest, StartKeepsAProgramRunningUntilStopped) {
  auto p = cmds.Start("/bin/sleep", {"30"});
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE((*p)->Alive());
  EXPECT_FALSE((*p)->Stop());
  // Asked straight after Stop with no wait between, so Stop may return only once the program
  // counts as gone.
  EXPECT_FALSE((*p)->Alive());
  EXPECT_FALSE(cmds.Start("/nonexistent/daemon", {}).ok());
}

// A reader that counts what it gets, holding none of it.
struct countingReader {
  size_t bytes = 0;
  // The lambda holds `this`, so the counter must outlive the run that it is passed to.
  OutputReader reader() {
    return [this](std::istream& in) {
      // A short last block makes read fail although gcount still holds its bytes, hence both
      // conditions in the loop. For 10000 bytes the first read gives 8192, the second fails with
      // 1808, and the third gives 0 and ends it.
      std::array<char, 8192> buf{};
      while (in.read(buf.data(), buf.size()) || in.gcount() > 0) bytes += static_cast<size_t>(in.gcount());
      return base::OK();
    };
  }
};

TEST_F(CommandsTest, ReadingStreamsOutputPastTheHeldLimit) {
  // A listing of quoted words: no run without a '"' is long, however large the whole.
  const std::string words = "yes '\"peer\",' | head -c ";
  struct Case {
    std::string script;
    // Bounds the whole output, apart from the bound on a single token: 3000000 bytes of short
    // words pass under kLargeOutputLimit, while 70000 letters without a quote fail under the same
    // limit.
    size_t limit;
    bool ok;
  } cases[] = {
      {words + "3000000", kLargeOutputLimit, true},
      {words + "3000000; exit 0", 2000000, false},                // past the caller's limit
      {words + "1000; exit 3", kLargeOutputLimit, false},          // a failed program
      {"head -c 70000 /dev/zero | tr '\\0' a", kLargeOutputLimit, false},  // one token longer than may be held
      {"head -c 60000 /dev/zero | tr '\\0' a", kLargeOutputLimit, true},
  };
  for (const Case& c : cases) {
    countingReader counter;
    const base::Error err = cmds.RunReading(kBg, "/bin/sh", {"-c", c.script}, c.limit, counter.reader());
    EXPECT_EQ(!err, c.ok) << c.script << ": " << err.message();
    if (c.ok) {
      EXPECT_GT(counter.bytes, 0u) << c.script;
    } else {
      // In the "exit 3" case the reader may already have taken its input, so what a reader gathers
      // counts only once the run returns no error.
      EXPECT_TRUE(base::Is(err, ErrUnavailable)) << c.script;
    }
  }
  // What the reader says fails the run, and the program is not waited for.
  const base::Error refused = base::NewError("not a listing");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cmds.RunReading(kBg, "/bin/sh", {"-c", "echo x; exec sleep 30"}, kLargeOutputLimit,
                            [&refused](std::istream&) { return refused; }),
            refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(CommandsTest, ReadingEndsWithTheContext) {
  auto [ctx, cancel] = base::WithTimeout(kBg, 100ms);
  countingReader counter;
  const auto start = std::chrono::steady_clock::now();
  // The script prints one word and then keeps its output open, so the reader is still waiting for
  // more when the 100 ms run out.
  const base::Error err = cmds.RunReading(ctx, "/bin/sh", {"-c", "echo '\"a\"'; exec sleep 30"}, kLargeOutputLimit,
                                          counter.reader());
  EXPECT_TRUE(base::Is(err, ErrUnavailable));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(CommandsTest, StartReadingKeepsTheOutput) {
  auto p = cmds.StartReading("/bin/sh", {"-c", "echo out; echo err >&2; exec sleep 30"});
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->Output.Valid());
  std::string got;
  // Stops at 8 bytes, the length of "out\nerr\n", or after 500 tries, about 5 s when each one
  // sleeps. The two lines may come in separate reads, so they are appended.
  for (int i = 0; i < 500 && got.size() < 8; ++i) {
    std::array<char, 64> buf{};
    const ssize_t n = ::read(p->Output.Get(), buf.data(), buf.size());
    if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
    if (n < 0) std::this_thread::sleep_for(10ms);  // non-blocking: nothing there yet
  }
  // Unlike Run, StartReading delivers standard error too, in the order in which it was written.
  EXPECT_EQ(got, "out\nerr\n");
  EXPECT_FALSE(p->Process->Stop());
}

}  // namespace
}  // namespace provider
