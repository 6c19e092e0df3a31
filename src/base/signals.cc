/*
 * Blocks SIGTERM and SIGINT, then reads them through a signalfd built from the same set; left
 * unblocked, they would be delivered the usual way instead of waiting to be read.
 */
#include "base/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace base {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

Error BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  // pthread_sigmask returns its error number instead of setting errno, unlike sigaction below.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return SysError("sigmask", rc);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return SysError("sigaction", errno);
  return base::OK();
}

Result<SignalSubscription> SignalSubscription::Subscribe() {
  const sigset_t set = TerminationSignals();
  const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return SysError("signalfd", errno);
  return SignalSubscription(UniqueFd(fd));
}

int SignalSubscription::Take() {
  signalfd_siginfo info{};
  const ssize_t n = ::read(fd_.Get(), &info, sizeof(info));
  // The descriptor is non-blocking, so with nothing pending the read fails with EAGAIN; other read
  // errors give 0 too.
  if (n != static_cast<ssize_t>(sizeof(info))) return 0;
  return static_cast<int>(info.ssi_signo);
}

bool SignalSubscription::Arrives(int ms) const {
  pollfd p{fd_.Get(), POLLIN, 0};
  // An interrupted or failed poll (-1) counts as no signal, like a timeout (0); a negative ms
  // waits without limit.
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace base
