/*
 * Formats log lines and hands them to one process-wide writer. LogLine calls it with g_mu held, so
 * lines from several threads do not mix; a writer must not log or call SetLog itself, or it would
 * deadlock.
 */
#include "connector/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/mutex.h"

namespace connector {
namespace {

base::Mutex g_mu;
LogWriter g_writer GUARDED_BY(g_mu);

}  // namespace

void SetLog(LogWriter writer) {
  base::MutexLock lock(g_mu);
  g_writer = std::move(writer);
}

LogWriter FdLogWriter(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(fd, line.data(), line.size());
      // An interrupted write is retried and a partial one continues with the rest; any other
      // failure drops what remains.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

std::string LogStamp(const base::Time& t) {
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void LogLine(std::string_view text) {
  base::MutexLock lock(g_mu);
  if (!g_writer) return;
  std::string line = "linkd: " + LogStamp(base::SystemClock().Now()) + " ";
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  g_writer(line);
}

}  // namespace connector
