/*
 * Runs test code in forked children and reports how it went through the exit status. InChild
 * carries both other helpers: StopWriterAt installs its hook and OnFullDisk changes its mounts
 * only after the fork, so neither touches the calling test.
 */
#include "testing/crash.h"

#include <cstdio>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {
namespace {
// The hook captures nothing and reads these two; the child inherits the values set before the
// fork.
base::ReplaceStep stop_at = base::ReplaceStep::kCreated;
int stop_after = 1;
}  // namespace

int InChild(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  // _exit skips exit handlers and stdio flushing, which would repeat output the parent had
  // buffered.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int StopWriterAt(base::ReplaceStep step, const std::function<void()>& writer, int occurrence) {
  stop_at = step;
  stop_after = occurrence;
  return InChild([&writer] {
    base::SetReplaceFileHook([](base::ReplaceStep s) {
      // With an occurrence of 2, the first match leaves 1 and goes on, the second reaches 0 and
      // ends the child.
      if (s == stop_at && --stop_after == 0) ::_exit(kStoppedAtStep);
    });
    writer();
    return 1;
  });
}

int OnFullDisk(const std::string& dir, const std::function<bool()>& prepare, const std::function<int()>& check) {
  return InChild([&]() -> int {
    if (::unshare(CLONE_NEWNS) != 0) return kNoPrivateMount;
    // Mounts are made private first, or the tmpfs could propagate out of this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      return kFullDiskSetup;
    }
    if (!prepare()) return kFullDiskSetup;
    FILE* filler = std::fopen((dir + "/filler").c_str(), "we");
    if (filler == nullptr) return kFullDiskSetup;
    const std::string block(4096, 'f');
    // Flushing each block makes a full disk show up here rather than stay hidden in the buffer.
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
    // A few bytes may still fit in a partly used block: take them too.
    FILE* crumbs = std::fopen((dir + "/filler").c_str(), "ae");
    if (crumbs != nullptr) {
      while (std::fputc('f', crumbs) != EOF && std::fflush(crumbs) == 0) {
      }
      std::fclose(crumbs);
    }
    return check();
  });
}

}  // namespace testing_support
