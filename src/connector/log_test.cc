/*
 * Checks that lines are dropped without a writer and arrive prefixed, one per call, from several
 * threads at once.
 */
#include "connector/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>
#include <vector>

#include "base/mutex.h"

namespace connector {
namespace {

TEST(Log, DiscardsUntilSetThenPrefixesEachLine) {
  base::Mutex mu;
  std::vector<std::string> lines;
  Logf("before {}", 1);
  SetLog([&](std::string_view line) {
    base::MutexLock lock(mu);
    lines.emplace_back(line);
  });
  Logf("restore: {}", base::NewError("boom"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([i] { Logf("thread {}", i); });
  for (auto& t : threads) t.join();
  // Removes the writer before the locals it captures go away.
  SetLog(nullptr);
  Logf("after");
  // One restore line and four thread lines; "before" and "after" were discarded.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(linkd: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d restore: boom\n)")) << lines[0];
}

}  // namespace
}  // namespace connector
