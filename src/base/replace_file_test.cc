// ReplaceFile when the writer dies at any step, when the disk is full, and the order of its
// system calls as strace sees them.
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "testing/crash.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace base {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFileCrash, AWriterStoppedAtAnyStepLeavesTheOldOrTheNewContentWhole) {
  const std::string next(100000, 'n');  // more than one write's worth on some systems
  for (const ReplaceStep step : testing_support::kReplaceSteps) {
    SCOPED_TRACE(static_cast<int>(step));
    TempDir dir;
    const std::string path = dir.path() + "/state.json";
    ASSERT_FALSE(ReplaceFile(path, "old", ".state-"));
    ASSERT_EQ(testing_support::StopWriterAt(step, [&] { (void)ReplaceFile(path, next, ".state-"); }),
              testing_support::kStoppedAtStep);
    const bool renamed = step >= ReplaceStep::kRenamed;
    EXPECT_EQ(ReadFile(path), renamed ? next : "old");
    // Before the rename the temporary file is left behind; it never takes the real name.
    const std::vector<std::string> names = Names(dir.path());
    ASSERT_EQ(names.size(), renamed ? 1u : 2u);
    if (!renamed) {
      EXPECT_TRUE(names[0].starts_with(".state-"));
    }
    EXPECT_EQ(names.back(), "state.json");

    // The next write and read do not mind a leftover.
    ASSERT_FALSE(ReplaceFile(path, "after", ".state-"));
    EXPECT_EQ(ReadFile(path), "after");
  }
}

// Exit codes of the full-disk child, one per finding.
enum : int { kOK = 0, kNoError = 11, kWrongError, kOldChanged, kTempLeft };

TEST(ReplaceFileCrash, AFullDiskFailsWithTheSystemsErrorAndKeepsTheOldFile) {
  TempDir dir;
  const std::string mnt = dir.path() + "/small";
  ASSERT_FALSE(MakePrivateDir(mnt));
  const std::string path = mnt + "/state.json";
  const int code = testing_support::OnFullDisk(
      mnt, [&] { return !ReplaceFile(path, "old", ".state-"); },
      [&]() -> int {
        const Error err = ReplaceFile(path, std::string(32768, 'n'), ".state-");
        if (!err) return kNoError;
        if (ErrnoOf(err) != ENOSPC) return kWrongError;
        if (ReadFile(path) != "old") return kOldChanged;
        if (Names(mnt) != std::vector<std::string>{"filler", "state.json"}) return kTempLeft;
        return kOK;
      });
  if (code == testing_support::kNoPrivateMount) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(code, kOK) << "76 setup, 11 no error, 12 not ENOSPC, 13 old file changed, 14 temporary file left";
}

// One traced call: its name, its first argument, and the rest.
struct call {
  std::string name, first, rest, result;
};

std::vector<call> Trace(const std::string& log) {
  static const re2::RE2 kLine(R"(^(?:\d+ +)?(\w+)\(("[^"]*"|[^,)]*)(.*)\) += (-?\d+).*$)");
  std::vector<call> calls;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    call c;
    if (re2::RE2::FullMatch(log.substr(start, end - start), kLine, &c.name, &c.first, &c.rest, &c.result)) {
      calls.push_back(c);
    }
    start = end + 1;
  }
  return calls;
}

TEST(ReplaceFileOrder, CreatesWritesFlushesRenamesThenFlushesTheDirectory) {
  const char* writer = std::getenv("REPLACE_FILE_WRITER");
  ASSERT_NE(writer, nullptr);
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string path = dir.path() + "/state.json";
  const std::string log = dir.path() + "/trace";
  const testing_support::ProgramResult r = testing_support::RunProgram(
      "/usr/bin/strace",
      {"-f", "-qq", "-o", log, "-e", "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2", writer, path,
       "new content"},
      {"ASAN_OPTIONS=detect_leaks=0"}, dir.path());  // LeakSanitizer cannot work under a tracer
  if (r.exit_code != 0 && r.err.find("PTRACE_TRACEME") != std::string::npos) GTEST_SKIP() << "cannot trace here";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(ReadFile(path), "new content");

  // From the creation of the temporary file on, the calls that touch it, the file, or the directory.
  const std::vector<call> all = Trace(ReadFile(log));
  size_t i = 0;
  while (i < all.size() && !(all[i].name == "openat" && all[i].rest.find(dir.path() + "/.state-") != std::string::npos)) {
    ++i;
  }
  ASSERT_LT(i, all.size()) << ReadFile(log);
  const call& created = all[i];
  std::string temp;
  ASSERT_TRUE(re2::RE2::PartialMatch(created.rest, R"re("([^"]+)")re", &temp));
  EXPECT_NE(created.rest.find("O_CREAT|O_EXCL"), std::string::npos) << created.rest;
  EXPECT_EQ(std::filesystem::path(temp).parent_path(), dir.path());
  const std::string fd = created.result;

  std::vector<std::string> seen;
  std::string dir_fd;
  for (++i; i < all.size(); ++i) {
    const call& c = all[i];
    // The directory may get the temporary file's old descriptor number: it is matched first.
    if ((c.name == "fsync" || c.name == "fdatasync") && !dir_fd.empty() && c.first == dir_fd) {
      seen.push_back("flush directory");
    } else if ((c.name == "write" || c.name == "fsync" || c.name == "fdatasync") && c.first == fd) {
      seen.push_back(c.name + " temp");
    } else if (c.name.starts_with("rename")) {
      const std::string args = c.first + c.rest;
      const size_t from = args.find("\"" + temp + "\""), to = args.find("\"" + path + "\"");
      seen.push_back(from != std::string::npos && to != std::string::npos && from < to ? "rename to file"
                                                                                       : "rename " + args);
    } else if (c.name == "openat" && c.rest.find("\"" + dir.path() + "\"") != std::string::npos &&
               c.rest.find("O_DIRECTORY") != std::string::npos) {
      dir_fd = c.result;
      seen.push_back("open directory");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"write temp", "fsync temp", "rename to file", "open directory",
                                            "flush directory"}))
      << ReadFile(log);
}

}  // namespace
}  // namespace base
