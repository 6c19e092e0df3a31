/*
 * The DSM bridges: two tiny native programs that ask DSM's own SDK library about a user, so that
 * `app` never links it. `app` carries them as data (dsm/bridge_images.h) and runs the one for the
 * system's processor and C library float ABI (32-bit ARM models come hard-float and soft-float)
 * through the system's own dynamic loader, with an environment of only LANG=C and LC_ALL=C. The
 * interpreter path written in the image is therefore never used on the NAS.
 *
 *   admin bridge (built with -DBRIDGE_ADMIN):  bridge USER
 *     SLIBGroupIsAdminGroupMem(USER, 1)
 *   privilege bridge (-DBRIDGE_PRIVILEGE):     bridge USER APP ADDRESS
 *     SLIBAppPrivUserHas(USER, APP, ADDRESS)
 *
 * Every argument is non-empty; USER is at most 1,024 bytes, APP at most 128, ADDRESS at most 64.
 * The function comes from /usr/lib/libsynosdk.so, opened with RTLD_NOW and closed after the one
 * call. An answer of 0 or 1 is printed as "0\n" or "1\n" and the exit status is 0 once both bytes
 * are written. Anything else (other arguments, no library, no function, another answer, a short
 * write) exits with status 2 and prints nothing.
 *
 * How the images are built, and why so:
 *
 * They are built with Debian 12's gcc and its cross compilers, whose C library is glibc 2.36, but
 * they run on DSM 7, whose glibc is 2.26. A program linked the ordinary way there fails to start
 * on the NAS: crt1.o calls __libc_start_main@GLIBC_2.34, and glibc 2.34 moved dlopen, dlsym and
 * dlclose from libdl.so.2 into libc.so.6 under the new version GLIBC_2.34. So:
 *
 *   - `-nostartfiles`: no crt1.o. The entry point is the few instructions of `_start` below for
 *     each architecture, which pass the initial stack (argc, then argv) to bridge_start(). Nothing
 *     else from __libc_start_main is needed: the dynamic loader has already set up the C library
 *     before it jumps to `_start`, and the program ends with _exit().
 *   - `.symver` binds dlopen, dlsym and dlclose to the C library's first version for the
 *     architecture (x86-64 GLIBC_2.2.5, AArch64 GLIBC_2.17, 32-bit ARM GLIBC_2.4 for hard- and
 *     soft-float alike), which glibc 2.36
 *     still exports from libc.so.6 for old programs. The image then records "GLIBC_2.2.5 (or
 *     the like) from libc.so.6", which glibc 2.26's libc.so.6 defines too.
 *   - `-Wl,--no-as-needed -l:libdl.so.2` makes libdl.so.2 a needed library although nothing
 *     resolves against it at link time, and puts it before libc.so.6 (the compiler adds -lc last).
 *     The loader looks a symbol up in that order and takes the first definition of the wanted
 *     version's name, whatever the file: on glibc 2.26 that is libdl.so.2's dlopen. The order
 *     matters there: a loader older than glibc 2.30 gives up when it reaches the file the image
 *     names for the version (libc.so.6) without finding the symbol in it.
 *   - write() and _exit() have had their base versions from the start.
 *
 * Dynamically linked (the SDK library must be loaded into the process), -Os and stripped.
 * check_glibc_versions.sh, run by CTest, reads every image's needed libraries (and their order)
 * and versioned symbols and fails on any version after GLIBC_2.26.
 */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#if defined(__x86_64__)
#define GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define GLIBC_BASE "GLIBC_2.17"
#elif defined(__arm__) && defined(__ARM_EABI__)
/* Hard-float and soft-float alike: the EABI C library began at 2.4 for both. */
#define GLIBC_BASE "GLIBC_2.4"
#else
#error "the bridges are built for x86-64, AArch64 and 32-bit ARM EABI only"
#endif

__asm__(".symver dlopen,dlopen@" GLIBC_BASE);
__asm__(".symver dlsym,dlsym@" GLIBC_BASE);
__asm__(".symver dlclose,dlclose@" GLIBC_BASE);

#define SDK_LIBRARY "/usr/lib/libsynosdk.so"
#define REFUSED 2

/* True when `text` has 1 to `max` bytes; reads at most max + 1 of them. */
static int within(const char* text, size_t max) {
  size_t n = 0;
  while (n <= max && text[n] != '\0') ++n;
  return n >= 1 && n <= max;
}

/* The SDK's answer, or -1 when it cannot be asked. */
static int ask(int argc, char** argv) {
#if defined(BRIDGE_ADMIN)
  typedef int (*query_fn)(const char*, int);
  const char* symbol = "SLIBGroupIsAdminGroupMem";
  if (argc != 2 || !within(argv[1], 1024)) return -1;
#elif defined(BRIDGE_PRIVILEGE)
  typedef int (*query_fn)(const char*, const char*, const char*);
  const char* symbol = "SLIBAppPrivUserHas";
  if (argc != 4 || !within(argv[1], 1024) || !within(argv[2], 128) || !within(argv[3], 64)) return -1;
#else
#error "define BRIDGE_ADMIN or BRIDGE_PRIVILEGE"
#endif
  void* library = dlopen(SDK_LIBRARY, RTLD_NOW);
  if (library == NULL) return -1;
  int answer = -1;
  void* found = dlsym(library, symbol);
  if (found != NULL) {
    query_fn query;
    memcpy(&query, &found, sizeof query); /* ISO C has no cast from object to function pointer */
#if defined(BRIDGE_ADMIN)
    answer = query(argv[1], 1);
#else
    answer = query(argv[1], argv[2], argv[3]);
#endif
  }
  dlclose(library);
  return answer;
}

__attribute__((noreturn, used, visibility("hidden"))) void bridge_start(long* stack) {
  int argc = (int)stack[0];
  char** argv = (char**)(stack + 1);
  int answer = ask(argc, argv);
  if (answer != 0 && answer != 1) _exit(REFUSED);
  const char line[2] = {(char)('0' + answer), '\n'};
  _exit(write(STDOUT_FILENO, line, sizeof line) == (ssize_t)sizeof line ? 0 : REFUSED);
}

/* The entry point: the stack pointer (argc, argv..., NULL, envp...) goes to bridge_start() on a
 * stack aligned as the calling convention wants, with no frame or return address to unwind to. */
#if defined(__x86_64__)
__asm__(
    ".pushsection .text\n"
    ".globl _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "  xorl %ebp, %ebp\n"
    "  movq %rsp, %rdi\n"
    "  andq $-16, %rsp\n"
    "  call bridge_start\n"
    "  hlt\n"
    ".size _start, . - _start\n"
    ".popsection\n");
#elif defined(__aarch64__)
__asm__(
    ".pushsection .text\n"
    ".globl _start\n"
    ".type _start, %function\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  bl bridge_start\n"
    "  brk #0\n"
    ".size _start, . - _start\n"
    ".popsection\n");
#else
/* Valid both as ARM and as Thumb-2 code, whichever the compiler is set to emit. */
__asm__(
    ".pushsection .text\n"
    ".syntax unified\n"
    ".globl _start\n"
    ".type _start, %function\n"
    "_start:\n"
    "  mov r0, sp\n"
    "  mov r1, #0\n"
    "  mov lr, r1\n"
    "  bic r1, r0, #7\n"
    "  mov sp, r1\n"
    "  bl bridge_start\n"
    "1: b 1b\n"
    ".size _start, . - _start\n"
    ".popsection\n");
#endif
