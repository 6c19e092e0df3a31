/*
 * Works out which bridge image this system can run and through which dynamic loader, by reading
 * ELF headers rather than trusting file names. Candidate programs are parsed in order until one of
 * the right processor names an interpreter, and that path must be absolute and lead to a regular
 * file. 64-bit processors are settled at that point. For 32-bit ARM the search goes on to the C
 * library near the loader, whose flags choose between the hard-float and soft-float images. The
 * answer for the running system is computed once and kept.
 */
#include "dsm/bridge_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/fd.h"
#include "base/file.h"
#include "dsm/bridge_images.h"

namespace dsm {

using base::Error;
using base::Result;

namespace {

constexpr uint16_t kMachineARM = 40;
constexpr uint16_t kMachineX8664 = 62;
constexpr uint16_t kMachineAArch64 = 183;
constexpr uint32_t kPTInterp = 3;
// Bounds the loop over a file's own header count, which is 16 bits wide and could otherwise ask
// for 65535 reads.
constexpr size_t kMaxHeaders = 256;
constexpr size_t kMaxInterpreter = 4096;
// ARM ELF flags: the EABI version, and the float ABI of an executable or shared object.
constexpr uint32_t kEABIMask = 0xff000000;
constexpr uint32_t kFloatHard = 0x400;
constexpr uint32_t kFloatSoft = 0x200;

// What the header of an ELF file says (little-endian files only: every DSM processor is).
struct ElfFile {
  int bits = 0;  // 32 or 64
  uint16_t machine = 0;
  uint32_t flags = 0;
  std::optional<std::string> interpreter;  // PT_INTERP, when there is one
};

// Bytes are combined lowest first, so neither the host's byte order nor the pointer's alignment
// matters: 3e 00 gives 0x3e, which is 62.
uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) { return static_cast<uint32_t>(u16(p)) | (static_cast<uint32_t>(u16(p + 2)) << 16); }
uint64_t u64(const unsigned char* p) { return static_cast<uint64_t>(u32(p)) | (static_cast<uint64_t>(u32(p + 4)) << 32); }

// Fills the whole buffer or fails. pread may return fewer bytes than asked, so it is repeated from
// where it stopped, and end of file before `size` bytes counts as failure.
bool readAt(int fd, void* into, size_t size, uint64_t offset) {
  // Offsets come from the file being parsed, and off_t is signed: a larger value would turn
  // negative in the cast.
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return false;
  auto* out = static_cast<unsigned char*>(into);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Reads no further than the first PT_INTERP entry. A file without one is still a success, with
// `interpreter` unset, which the caller takes to mean statically linked.
Result<ElfFile> readElf(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, since the file type is checked only
  // afterwards; O_NOCTTY keeps a terminal from becoming the controlling one.
  Result<base::UniqueFd> file = base::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file.ok()) return file.error();
  struct stat st {};
  if (::fstat(file->Get(), &st) != 0) return base::SysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("{} is not a regular file", path);
  unsigned char h[64] = {};
  const int fd = file->Get();
  // 52 bytes is the whole 32-bit header and enough to tell the class (byte 4) and byte order (byte
  // 5); a 64-bit header is read again at its full 64 bytes.
  if (!readAt(fd, h, 52, 0) || std::memcmp(h, "\177ELF", 4) != 0 || (h[4] != 1 && h[4] != 2) || h[5] != 1) {
    return base::Errorf("{} is not a little-endian ELF file", path);
  }
  ElfFile elf;
  elf.bits = h[4] == 1 ? 32 : 64;
  if (elf.bits == 64 && !readAt(fd, h, 64, 0)) return base::Errorf("{} is cut short", path);
  elf.machine = u16(h + 18);
  // The machine field sits at 18 in both classes, but the entry point and table offsets after it
  // are 8 bytes wide in 64-bit files, which shifts the later fields.
  const uint64_t phoff = elf.bits == 32 ? u32(h + 28) : u64(h + 32);
  elf.flags = elf.bits == 32 ? u32(h + 36) : u32(h + 48);
  const uint16_t phentsize = elf.bits == 32 ? u16(h + 42) : u16(h + 54);
  const uint16_t phnum = elf.bits == 32 ? u16(h + 44) : u16(h + 56);
  const size_t entry = elf.bits == 32 ? 32 : 56;
  if (phnum == 0) return elf;
  // Entries may be larger than the fields known here, so the loop steps by phentsize but reads
  // only `entry` bytes. A smaller one would make entries overlap.
  if (phentsize < entry || phnum > kMaxHeaders) return base::Errorf("{} has malformed program headers", path);
  for (uint16_t i = 0; i < phnum; ++i) {
    unsigned char p[56] = {};
    // With phoff 52 and phentsize 32, entry 1 is read at 84.
    if (!readAt(fd, p, entry, phoff + static_cast<uint64_t>(i) * phentsize)) {
      return base::Errorf("{} is cut short in its program headers", path);
    }
    if (u32(p) != kPTInterp) continue;
    const uint64_t offset = elf.bits == 32 ? u32(p + 4) : u64(p + 8);
    const uint64_t size = elf.bits == 32 ? u32(p + 16) : u64(p + 32);
    // The size counts the terminating NUL, so 2 is the shortest path that is not empty.
    if (size < 2 || size > kMaxInterpreter) return base::Errorf("{} names a malformed interpreter", path);
    std::string name(static_cast<size_t>(size), '\0');
    if (!readAt(fd, name.data(), name.size(), offset)) return base::Errorf("{} is cut short in its interpreter", path);
    // One terminating NUL and none before it.
    if (name.back() != '\0' || name.find('\0') != name.size() - 1) {
      return base::Errorf("{} names a malformed interpreter", path);
    }
    name.pop_back();
    elf.interpreter = std::move(name);
    return elf;
  }
  return elf;
}

// 0 stands for a processor without a bridge. "armel" is not accepted: it names an image, chosen
// later, not a processor.
uint16_t machineOf(std::string_view arch) {
  if (arch == "amd64") return kMachineX8664;
  if (arch == "arm64") return kMachineAArch64;
  if (arch == "arm") return kMachineARM;
  return 0;
}

int bitsOf(std::string_view arch) { return arch == "arm" ? 32 : 64; }

// The path must contain a slash, which holds for the checked loader and for realpath's result.
// "/lib/ld.so" gives "/lib", and "/ld.so" gives "/" rather than an empty string.
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The image for a 32-bit ARM C library's ELF flags, or "" for a float ABI not known here.
std::string armImage(uint32_t flags) {
  const uint32_t eabi = flags & kEABIMask;
  const bool hard = (flags & kFloatHard) != 0, soft = (flags & kFloatSoft) != 0;
  // EABI 5 marks the float ABI; with neither mark (and in EABI 4, which has none) the base
  // procedure-call standard applies, which is soft-float.
  if (eabi != 0x05000000 && eabi != 0x04000000) return "";
  // Both marks contradict each other, so 0x05000600 is refused, while 0x05000400 gives "arm" and
  // 0x05000000 gives "armel".
  if (hard && soft) return "";
  return hard ? "arm" : "armel";
}

}  // namespace

Result<BridgePlatform> DetectBridgePlatform(std::string_view own_arch, const SystemLayout& layout) {
  const uint16_t machine = machineOf(own_arch);
  if (machine == 0) return base::Errorf("no bridge is built for this processor ({})", own_arch.empty() ? "unknown" : own_arch);
  // The loader: named by the first dynamically linked program of this processor.
  std::string loader, named_by;
  // Collects why each program was passed over; it is shown only when none of them names a loader.
  std::string looked;
  for (const std::string& program : layout.programs) {
    Result<ElfFile> elf = readElf(program);
    if (!elf.ok()) {
      looked += fmt::format("; {}", elf.error().message());
      continue;
    }
    // The word size is compared too, because the x86-64 machine number also appears in 32-bit
    // (x32) files.
    if (elf->machine != machine || elf->bits != bitsOf(own_arch)) {
      looked += fmt::format("; {} is for another processor", program);
      continue;
    }
    if (!elf->interpreter) {
      looked += fmt::format("; {} is statically linked", program);
      continue;
    }
    loader = *elf->interpreter;
    named_by = program;
    break;
  }
  if (loader.empty()) return base::Errorf("no program of this system names its dynamic loader{}", looked);
  if (loader.front() != '/') return base::Errorf("{} names the dynamic loader {}, not an absolute path", named_by, loader);
  struct stat st {};
  // stat follows links, so a loader that is a symbolic link passes when its target is a regular
  // file.
  if (::stat(loader.c_str(), &st) != 0) return base::SysError("dynamic loader " + loader + " named by " + named_by, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("the dynamic loader {} named by {} is not a file", loader, named_by);
  if (own_arch != "arm") return BridgePlatform{std::string(own_arch), loader};

  // 32-bit ARM: the float ABI of the C library that loader loads.
  std::vector<std::string> dirs = {dirOf(loader)};
  // A loader reached through a link may have its C library beside the target. If realpath fails,
  // that folder is just left out; its result is malloc'ed and must be freed.
  if (char* real = ::realpath(loader.c_str(), nullptr)) {
    dirs.push_back(dirOf(real));
    std::free(real);
  }
  dirs.insert(dirs.end(), layout.libraryDirs.begin(), layout.libraryDirs.end());
  for (const std::string& dir : dirs) {
    const std::string libc = base::JoinPath(dir, "libc.so.6");
    // Only a missing library moves the search on. The first one present decides, and if it is
    // unreadable or of the wrong kind the result is an error, not a look in the next folder.
    if (::access(libc.c_str(), F_OK) != 0) continue;
    Result<ElfFile> elf = readElf(libc);
    if (!elf.ok()) return base::Errorf("the C library: {}", elf.error());
    if (elf->machine != kMachineARM || elf->bits != 32) return base::Errorf("the C library {} is not for 32-bit ARM", libc);
    const std::string image = armImage(elf->flags);
    if (image.empty()) {
      return base::Errorf("the C library {} has an unknown float ABI (ELF flags {:#x})", libc, elf->flags);
    }
    // The loader is returned as the program named it, not as realpath resolved it.
    return BridgePlatform{image, loader};
  }
  return base::Errorf("no libc.so.6 beside the dynamic loader {} nor in the system's library folders", loader);
}

const Result<BridgePlatform>& SystemBridgePlatform() {
  // Initialization of a local static runs once even with concurrent callers. A failure is kept as
  // well, so later calls do not retry.
  static const Result<BridgePlatform> platform = DetectBridgePlatform(ownArchitecture());
  return platform;
}

}  // namespace dsm
