// Children run for real with /bin/sh.
#include "dsm/command.h"

#include <gtest/gtest.h>

#include <chrono>

#include "dsm/errors.h"

namespace dsm {
namespace {

using namespace std::chrono_literals;

base::Result<std::string> Sh(const std::string& script, size_t bound = 16,
                             const base::Context& ctx = base::Context::Background()) {
  Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", script};
  cmd.env = {"PATH=/usr/bin:/bin"};
  return commandOutput(ctx, cmd, bound);
}

TEST(CommandOutput, OutcomesInTheirOrder) {
  EXPECT_EQ(*Sh("printf 'admin\\n'; echo noise >&2"), "admin\n");
  EXPECT_EQ(*Sh("printf 0123456789abcdef"), "0123456789abcdef");
  // One byte too many: refused whole, after the child was awaited.
  EXPECT_EQ(Sh("printf 0123456789abcdefg").error(), ErrOutputLimit);
  // Standard error is bounded on its own and never fails the run.
  EXPECT_EQ(*Sh("head -c 5000 /dev/zero >&2; printf ok"), "ok");
  // An exit status comes before an output error.
  const base::Error exited = Sh("printf 0123456789abcdefg; exit 3").error();
  EXPECT_TRUE(base::Is(exited, ErrExited)) << exited.message();
  EXPECT_EQ(exited.message(), "exited unsuccessfully: exit status 3");
  EXPECT_TRUE(base::Is(Sh("kill -SEGV $$").error(), ErrExited));
  Command missing;
  missing.path = "/nonexistent/authenticate.cgi";
  const base::Result<std::string> none = commandOutput(base::Context::Background(), missing, 16);
  ASSERT_FALSE(none.ok());
  EXPECT_FALSE(base::Is(none.error(), ErrExited));
}

TEST(CommandOutput, TheWholeGroupIsKilledWhenTheContextEnds) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  const auto begun = std::chrono::steady_clock::now();
  // The grandchild holds standard output open; it is killed with its group.
  const base::Error err = Sh("sleep 30 & sleep 30", 16, ctx).error();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_TRUE(base::Is(err, ErrKilled)) << err.message();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  EXPECT_FALSE(base::Is(err, ErrExited));
}

TEST(CommandOutput, StreamsAreAwaitedBrieflyAfterTheChildEnded) {
  // The child exits at once; a process it left behind keeps the output open for seconds.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(*Sh("(exec 2>&-; sleep 3) & printf hi"), "hi");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
}

}  // namespace
}  // namespace dsm
