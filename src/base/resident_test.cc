#include "base/resident.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace base {
namespace {

// Reads word by word until the label, then takes the number after it; -1 if the label never
// appears, which the test's first assertion rejects.
long residentFileKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string key; in >> key;) {
    if (key == "RssFile:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return -1;
}

int busy(int n) { return n <= 1 ? 1 : busy(n - 1) + busy(n - 2); }

TEST(ReleaseProgramPages, DropsProgramPagesAndTheProgramRunsOn) {
#ifdef CORVANE_EMULATED_TESTS
  GTEST_SKIP() << "user-mode qemu does not pass madvise on to the emulated program's pages";
#endif
  const long before = residentFileKiB();
  ASSERT_GT(before, 0);
  ASSERT_FALSE(ReleaseProgramPages());
  const long after = residentFileKiB();
  EXPECT_LT(after, before);
  // Code and constant data come back from the file as they run again, unchanged.
  EXPECT_EQ(busy(20), 10946);
  EXPECT_EQ(std::string("constant data"), "constant data");
  EXPECT_FALSE(ReleaseProgramPages());
}

// Only a program that asked for it gives its pages back at the end of a burst of work.
TEST(WorkDone, ReleasesOnlyOnceAskedFor) {
#ifdef CORVANE_EMULATED_TESTS
  GTEST_SKIP() << "user-mode qemu does not pass madvise on to the emulated program's pages";
#endif
  EXPECT_EQ(busy(20), 10946);
  const long before = residentFileKiB();
  WorkDone();
  EXPECT_GE(residentFileKiB(), before);

  ReleaseAfterWork(true);
  WorkDone();
  ReleaseAfterWork(false);
  EXPECT_LT(residentFileKiB(), before);
  EXPECT_EQ(busy(20), 10946);
}

}  // namespace
}  // namespace base
