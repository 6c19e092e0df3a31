/*
 * Checks that errors stay recognisable while they are wrapped, joined and formatted. Plain errors
 * must match by identity, coded ones by code, and system errors must keep their errno through
 * added context. Message texts are compared in full where their layout matters.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Made once for the whole file, so every use below carries the same identity.
const Error kSentinel = NewError("sentinel");

TEST(Error, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(ErrorCode(ok), "");
}

TEST(Error, PlainErrorsMatchByIdentityNotText) {
  const Error a = NewError("same");
  const Error b = NewError("same");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  EXPECT_EQ(a.message(), b.message());
}

TEST(Error, WrappingKeepsTheCauseMatchable) {
  const Error wrapped = Errorf("run {}: {}", "tailscale", kSentinel);
  EXPECT_EQ(wrapped.message(), "run tailscale: sentinel");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  const Error twice = Errorf("outer: {}", wrapped);
  EXPECT_TRUE(Is(twice, kSentinel));
  // Passing message() hands over a string, not an Error, so the text is the same but no cause is
  // recorded.
  EXPECT_FALSE(Is(Errorf("text only {}", kSentinel.message()), kSentinel));
}

TEST(Error, JoinHasOneLinePerErrorAndSkipsSuccess) {
  const Error other = NewError("other");
  // The success in the middle leaves neither a cause nor an empty line in the text.
  const Error joined = Join({kSentinel, base::OK(), other});
  EXPECT_EQ(joined.message(), "sentinel\nother");
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_TRUE(Is(joined, other));
  EXPECT_FALSE(Join({base::OK(), base::OK()}));
}

TEST(Error, JoinedSentinelIsRecognisedThroughFurtherWrapping) {
  // A sentinel that is itself a join of two errors keeps its identity wherever it travels.
  const Error a = NewError("daemon exited");
  const Error b = NewError("provider unavailable");
  const Error exited = Join({a, b});
  // The search for `exited` passes the outer wrap, the join, the leaf "x" and the inner wrap
  // before it reaches the node.
  const Error deep = Errorf("start: {}", Join({NewError("x"), Errorf("ctx: {}", exited)}));
  EXPECT_TRUE(Is(deep, exited));
  EXPECT_TRUE(Is(deep, a));
  EXPECT_TRUE(Is(deep, b));
  EXPECT_FALSE(Is(Join({a, b}), exited));  // a different join is a different identity
}

TEST(Error, CodedErrorsMatchByCodeWhateverTheMessage) {
  const Error busy = Coded("connect_busy", "a connection is still starting; try again shortly");
  const Error elsewhere = Coded("connect_busy", "another text");
  // The two differ in identity and text, so only the equal code can make them match.
  EXPECT_TRUE(Is(elsewhere, busy));
  EXPECT_FALSE(Is(Coded("disconnect_busy", "x"), busy));
  EXPECT_EQ(busy.message(), "a connection is still starting; try again shortly");
  EXPECT_TRUE(Is(Errorf("connect: {}", elsewhere), busy));
}

TEST(Error, ErrorCodeFindsTheInnerCode) {
  EXPECT_EQ(ErrorCode(Errorf("a: {}", Errorf("b: {}", Coded("check_failed", "m")))), "check_failed");
  EXPECT_EQ(ErrorCode(NewError("plain")), "");
  // The plain error has no code and is passed over; of the two coded ones, cause order decides.
  EXPECT_EQ(ErrorCode(Join({NewError("p"), Coded("first", "m"), Coded("second", "m")})), "first");
}

TEST(Error, SystemErrorsKeepErrno) {
  const Error err = Errorf("read settings: {}", SysError("open /x", ENOENT));
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.message(), "read settings: open /x: No such file or directory");
  // EACCES is a system error too, so this shows that the number is compared and not just the
  // node's type.
  EXPECT_FALSE(IsNotExist(SysError("open /x", EACCES)));
}

TEST(Error, AsFindsTypedNode) {
  const Error err = Errorf("ctx: {}", Coded("c", "m"));
  const CodedError* coded = As<CodedError>(err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), "c");
  // The chain holds a wrap and a coded node but no system error, so the lookup ends in null.
  EXPECT_EQ(As<SystemError>(err), nullptr);
}

}  // namespace
}  // namespace base
