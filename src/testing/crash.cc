#include "testing/crash.h"

#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {
namespace {
base::ReplaceStep stop_at = base::ReplaceStep::kCreated;
int stop_after = 1;
}  // namespace

int StopWriterAt(base::ReplaceStep step, const std::function<void()>& writer, int occurrence) {
  stop_at = step;
  stop_after = occurrence;
  const pid_t pid = ::fork();
  if (pid == 0) {
    base::SetReplaceFileHook([](base::ReplaceStep s) {
      if (s == stop_at && --stop_after == 0) ::_exit(kStoppedAtStep);
    });
    writer();
    ::_exit(1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing_support
