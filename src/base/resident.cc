#include "base/resident.h"

#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/fd.h"
#include "base/file.h"

namespace base {
namespace {

struct span {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};

struct search {
  uintptr_t page = 0;
  std::vector<span> spans;
};

// The whole pages of the program's loaded segments that are mapped without write access. A page
// only partly inside such a segment is kept.
int collect(dl_phdr_info* info, size_t, void* data) {
  auto& s = *static_cast<search*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_filesz == 0) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t first = (start + s.page - 1) & ~(s.page - 1);
    const uintptr_t last = (start + ph.p_filesz) & ~(s.page - 1);
    if (first < last) s.spans.push_back(span{first, last});
  }
  return 1;  // the first object listed is the program itself
}

// A debugger's breakpoints are written into the code pages; dropping those would lose them.
bool traced() {
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  Result<std::string> status = ReadLimited(fd.Get(), 1 << 16);
  return status.ok() && status->find("\nTracerPid:\t0\n") == std::string::npos;
}

}  // namespace

Error ReleaseProgramPages() {
  if (traced()) return OK();
  search s;
  s.page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  dl_iterate_phdr(collect, &s);
  for (const span& sp : s.spans) {
    // For a private file mapping never written, MADV_DONTNEED drops only the page-table entries:
    // the next access faults the same bytes back in from the file.
    if (::madvise(reinterpret_cast<void*>(sp.begin), sp.end - sp.begin, MADV_DONTNEED) != 0) {
      return SysError("madvise", errno);
    }
  }
  return OK();
}

// The sanitizers bring allocators of their own: there the C library's arenas hold nothing, and
// their trim may even find them never set up (a crash seen under AddressSanitizer).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CORVANE_OWN_ALLOCATOR 1
#endif
#endif

void ReleaseFreeHeap() {
#ifndef CORVANE_OWN_ALLOCATOR
  (void)::malloc_trim(0);
#endif
}

namespace {
std::atomic<bool> release_after_work{false};
}  // namespace

void ReleaseAfterWork(bool on) { release_after_work.store(on, std::memory_order_relaxed); }

void WorkDone() {
  if (!release_after_work.load(std::memory_order_relaxed)) return;
  (void)ReleaseProgramPages();
  ReleaseFreeHeap();
}

}  // namespace base
