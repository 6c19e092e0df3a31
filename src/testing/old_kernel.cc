// Test helper program: runs a command as if on an older Linux kernel. A seccomp filter answers
// ENOSYS to every system call the named kernel does not have, as that kernel itself would, and
// uname reports an old release, for the command and everything it starts. Single-threaded; for tests only.
//
//   old_kernel 3.2|3.10|MAX_NR PROGRAM [ARG...]
//
// Exit status 77 (what CTest and the tests take for "skipped") on processors other than x86-64
// and where the kernel takes no seccomp filter; 2 for a wrong command line; 127 when the
// program cannot be started; otherwise the program's own.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <array>
#endif

namespace {

constexpr int kSkip = 77;

// The highest x86-64 system call number of the kernels DSM 7 runs on.
long limitFor(const std::string& kernel) {
  if (kernel == "3.2") return 311;   // process_vm_writev
  if (kernel == "3.10") return 313;  // finit_module
  char* end = nullptr;
  const long n = std::strtol(kernel.c_str(), &end, 10);
  if (kernel.empty() || *end != '\0' || n < 0 || n > 4095) return -1;
  return n;
}

#if defined(__x86_64__)
// Every call number above `limit`, the x32 ones, any other calling convention, and getrandom and
// memfd_create by name (the two the programs fall back from) get ENOSYS.
constexpr sock_filter stmt(unsigned code, unsigned k) { return {static_cast<unsigned short>(code), 0, 0, k}; }
constexpr sock_filter jump(unsigned code, unsigned k, unsigned char jt, unsigned char jf) {
  return {static_cast<unsigned short>(code), jt, jf, k};
}

bool installFilter(long limit) {
  constexpr unsigned kNoSys = SECCOMP_RET_ERRNO | (static_cast<unsigned>(ENOSYS) & SECCOMP_RET_DATA);
  constexpr unsigned kX32Bit = 0x40000000U;
  constexpr auto kArch = static_cast<unsigned>(offsetof(seccomp_data, arch));
  constexpr auto kNr = static_cast<unsigned>(offsetof(seccomp_data, nr));
  std::array<sock_filter, 10> program = {{
      stmt(BPF_LD | BPF_W | BPF_ABS, kArch),
      jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      stmt(BPF_RET | BPF_K, kNoSys),
      stmt(BPF_LD | BPF_W | BPF_ABS, kNr),
      jump(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 3, 0),
      jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_getrandom), 2, 0),
      jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_memfd_create), 1, 0),
      jump(BPF_JMP | BPF_JGT | BPF_K, static_cast<unsigned>(limit), 0, 1),
      stmt(BPF_RET | BPF_K, kNoSys),
      stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  // uname then reports a 2.6-style release (the kernel's UNAME26 personality) rather than this
  // machine's: libraries that judge the kernel by its version take the old kernel's path, as on
  // the NAS. OpenSSL's seeding is one: without getrandom it reads /dev/urandom on a kernel older
  // than 4.8, and gives up on a newer one.
  const int persona = ::personality(0xffffffff);
  if (persona < 0 || ::personality(static_cast<unsigned long>(persona) | UNAME26) < 0) {
    std::fprintf(stderr, "old_kernel: personality refused (%s)\n", std::strerror(errno));
    return false;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    std::fprintf(stderr, "old_kernel: no_new_privs refused (%s)\n", std::strerror(errno));
    return false;
  }
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
    std::fprintf(stderr, "old_kernel: seccomp filter refused (%s)\n", std::strerror(errno));
    return false;
  }
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: old_kernel 3.2|3.10|MAX_NR PROGRAM [ARG...]\n");
    return 2;
  }
  const long limit = limitFor(argv[1]);
  if (limit < 0) {
    std::fprintf(stderr, "old_kernel: unknown kernel %s\n", argv[1]);
    return 2;
  }
#if defined(__x86_64__)
  if (!installFilter(limit)) return kSkip;
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "old_kernel: cannot start %s (%s)\n", argv[2], std::strerror(errno));
  return 127;
#else
  std::fprintf(stderr, "old_kernel: only on x86-64\n");
  return kSkip;
#endif
}
