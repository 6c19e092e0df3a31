#include "testing/own_network.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace testing_support {
namespace {

bool Run(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

OwnNetwork::OwnNetwork() {
  // The thread's own namespace, not the process's: the thread is what moves.
  const std::string self = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net";
  home_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ < 0) {
    why_ = self + ": " + std::strerror(errno);
  } else if (::unshare(CLONE_NEWNET) != 0) {
    why_ = std::string("unshare: ") + std::strerror(errno);
  } else {
    ok_ = true;
    // Programs started from this thread run in the new namespace, ip among them.
    const std::string address = std::string("ip -6 addr add ") + kOwnNetworkIPv6 + "/64 dev v0 nodad";
    for (const std::string& step : {std::string("ip link set lo up"), std::string("ip link add v0 type veth peer name v1"),
                                    std::string("ip link set v0 up"), std::string("ip link set v1 up"), address}) {
      if (!Run(step)) {
        why_ = "in the new namespace, `" + step + "` failed";
        ok_ = false;
        break;
      }
    }
    if (!ok_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();  // never run on in a half-made network
  }
  if (ok_) return;
  fallback_ = ::open("/tmp/corvane-fixed-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fallback_ < 0) return;
  // Another test holds it for as long as it runs: ten minutes outlast any test's own limit.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (::flock(fallback_, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= give_up) {
      why_ += "; the fixed ports' lock stayed taken";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

OwnNetwork::~OwnNetwork() {
  if (ok_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();
  if (home_ >= 0) ::close(home_);
  if (fallback_ >= 0) ::close(fallback_);
}

}  // namespace testing_support
