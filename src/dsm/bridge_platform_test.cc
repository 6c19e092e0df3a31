// Which bridge a system gets and through which loader, from small ELF files written here (only
// their headers, the interpreter and the flags matter), and from this machine itself.
#include "dsm/bridge_platform.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include "dsm/bridge_images.h"
#include "testing/unix_http.h"

namespace dsm {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kARM = 40, kX8664 = 62, kAArch64 = 183;
constexpr uint32_t kHard = 0x05000400, kSoft = 0x05000200, kEABI5 = 0x05000000, kBoth = 0x05000600,
                   kOldABI = 0x00000002;

void put(std::string& s, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// A little-endian ELF file of `bits`, `machine` and `flags`, with a PT_INTERP header naming
// `interpreter` when there is one.
std::string Elf(int bits, uint16_t machine, uint32_t flags, const std::optional<std::string>& interpreter) {
  const bool b32 = bits == 32;
  const size_t ehsize = b32 ? 52 : 64, phentsize = b32 ? 32 : 56;
  std::string s(ehsize + phentsize, '\0');
  s.replace(0, 4, "\177ELF");
  s[4] = b32 ? 1 : 2;
  s[5] = 1;
  s[6] = 1;
  put(s, 16, 3, 2);  // ET_DYN
  put(s, 18, machine, 2);
  put(s, 20, 1, 4);
  if (b32) {
    put(s, 28, ehsize, 4);  // e_phoff
    put(s, 36, flags, 4);
    put(s, 40, ehsize, 2);
    put(s, 42, phentsize, 2);
    put(s, 44, interpreter ? 1 : 0, 2);
  } else {
    put(s, 32, ehsize, 8);
    put(s, 48, flags, 4);
    put(s, 52, ehsize, 2);
    put(s, 54, phentsize, 2);
    put(s, 56, interpreter ? 1 : 0, 2);
  }
  if (!interpreter) return s.substr(0, ehsize);
  const size_t offset = s.size(), size = interpreter->size() + 1;
  put(s, ehsize, 3, 4);  // PT_INTERP
  if (b32) {
    put(s, ehsize + 4, offset, 4);
    put(s, ehsize + 16, size, 4);
  } else {
    put(s, ehsize + 8, offset, 8);
    put(s, ehsize + 32, size, 8);
  }
  s += *interpreter;
  s += '\0';
  return s;
}

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file of a system laid out for a case: an ELF file (bits set) or raw bytes. "@" in the
// interpreter stands for the case's folder.
struct File {
  std::string path;
  std::string raw;
  int bits = 0;
  uint16_t machine = 0;
  uint32_t flags = 0;
  std::optional<std::string> interp;
};
File Raw(std::string path, std::string raw) { return File{std::move(path), std::move(raw), 0, 0, 0, std::nullopt}; }
File Bin(std::string path, int bits, uint16_t machine, uint32_t flags, std::optional<std::string> interp = std::nullopt) {
  return File{std::move(path), "", bits, machine, flags, std::move(interp)};
}
File ArmLibc(uint32_t flags) { return Bin("lib/libc.so.6", 32, kARM, flags); }
File ArmSh(std::string interp) { return Bin("bin/sh", 32, kARM, kHard, std::move(interp)); }

TEST(BridgePlatformTest, PicksTheImageAndTheLoaderOfTheSystem) {
  const testing_support::TempDir tmp;
  struct System {
    std::string own;
    std::vector<File> files;
    std::vector<std::string> programs;     // below the case's folder
    std::vector<std::string> libraryDirs;  // below the case's folder
    std::string want_arch;                 // "": a failure
    std::string want;  // the loader below the case's folder, or a part of the failure's message ("@": the folder)
  };
  const std::vector<System> cases = {
      {"amd64", {Bin("bin/sh", 64, kX8664, 0, "@/lib64/ld-linux-x86-64.so.2"), Raw("lib64/ld-linux-x86-64.so.2", "x")},
       {"bin/sh"}, {}, "amd64", "lib64/ld-linux-x86-64.so.2"},
      {"arm64", {Bin("bin/sh", 64, kAArch64, 0, "@/lib/ld-linux-aarch64.so.1"), Raw("lib/ld-linux-aarch64.so.1", "x")},
       {"bin/sh"}, {}, "arm64", "lib/ld-linux-aarch64.so.1"},
      {"arm", {ArmSh("@/lib/ld-linux-armhf.so.3"), Raw("lib/ld-linux-armhf.so.3", "x"), ArmLibc(kHard)},
       {"bin/sh"}, {}, "arm", "lib/ld-linux-armhf.so.3"},
      {"arm", {ArmSh("@/lib/ld-linux.so.3"), Raw("lib/ld-linux.so.3", "x"), ArmLibc(kSoft)},
       {"bin/sh"}, {}, "armel", "lib/ld-linux.so.3"},
      // The C library decides, whatever the loader is called.
      {"arm", {ArmSh("@/lib/ld-linux-armhf.so.3"), Raw("lib/ld-linux-armhf.so.3", "x"), ArmLibc(kSoft)},
       {"bin/sh"}, {}, "armel", "lib/ld-linux-armhf.so.3"},
      // EABI 5 without a float mark: the base standard, soft-float.
      {"arm", {ArmSh("@/lib/ld-linux.so.3"), Raw("lib/ld-linux.so.3", "x"), ArmLibc(kEABI5)},
       {"bin/sh"}, {}, "armel", "lib/ld-linux.so.3"},
      // libc.so.6 in the system's library folder rather than beside the loader.
      {"arm", {ArmSh("@/loader/ld.so"), Raw("loader/ld.so", "x"), Bin("usr/lib/libc.so.6", 32, kARM, kHard)},
       {"bin/sh"}, {"usr/lib"}, "arm", "loader/ld.so"},
      // The first program of this processor that is dynamically linked names the loader.
      {"arm", {Bin("bin/sh", 32, kARM, kHard), Bin("bin/busybox", 64, kX8664, 0, "@/nothing"),
               Bin("self", 32, kARM, kHard, "@/lib/ld.so"), Raw("lib/ld.so", "x"), ArmLibc(kHard)},
       {"bin/sh", "bin/busybox", "self"}, {}, "arm", "lib/ld.so"},
      // Failures, each with its reason.
      {"arm", {ArmSh("@/lib/ld.so"), Raw("lib/ld.so", "x"), ArmLibc(kBoth)},
       {"bin/sh"}, {}, "", "has an unknown float ABI (ELF flags 0x5000600)"},
      {"arm", {ArmSh("@/lib/ld.so"), Raw("lib/ld.so", "x"), ArmLibc(kOldABI)},
       {"bin/sh"}, {}, "", "has an unknown float ABI (ELF flags 0x2)"},
      {"arm", {ArmSh("@/lib/ld.so"), Raw("lib/ld.so", "x"), Bin("lib/libc.so.6", 64, kX8664, 0)},
       {"bin/sh"}, {}, "", "is not for 32-bit ARM"},
      {"arm", {ArmSh("@/lib/ld.so"), Raw("lib/ld.so", "x"), Raw("lib/libc.so.6", "\177ELF\1")},
       {"bin/sh"}, {}, "", "is not a little-endian ELF file"},
      {"arm", {ArmSh("@/lib/ld.so"), Raw("lib/ld.so", "x")},
       {"bin/sh"}, {"usr/lib"}, "", "no libc.so.6 beside the dynamic loader @/lib/ld.so"},
      {"arm", {ArmSh("@/lib/ld.so")}, {"bin/sh"}, {}, "", "dynamic loader @/lib/ld.so named by @/bin/sh"},
      {"arm", {ArmSh("lib/ld.so")}, {"bin/sh"}, {}, "", "names the dynamic loader lib/ld.so, not an absolute path"},
      {"arm", {Raw("bin/sh", "#!/bin/busybox\n"), Bin("self", 32, kARM, kHard)}, {"bin/sh", "self"}, {}, "",
       "no program of this system names its dynamic loader; @/bin/sh is not a little-endian ELF file; "
       "@/self is statically linked"},
      {"arm", {Bin("bin/sh", 64, kX8664, 0, "@/lib/ld.so")}, {"bin/sh"}, {}, "", "@/bin/sh is for another processor"},
      {"amd64", {Bin("bin/sh", 32, kARM, kHard, "@/lib/ld.so")}, {"bin/sh"}, {}, "", "@/bin/sh is for another processor"},
      {"", {}, {}, {}, "", "no bridge is built for this processor (unknown)"},
  };
  int n = 0;
  for (const System& c : cases) {
    const fs::path dir = fs::path(tmp.path()) / std::to_string(n++);
    const auto at = [&dir](std::string text) {
      for (size_t i; (i = text.find('@')) != std::string::npos;) text.replace(i, 1, dir.string());
      return text;
    };
    for (const File& f : c.files) {
      const std::optional<std::string> interp = f.interp ? std::optional<std::string>(at(*f.interp)) : std::nullopt;
      Write(dir / f.path, f.bits == 0 ? f.raw : Elf(f.bits, f.machine, f.flags, interp));
    }
    SystemLayout layout;
    layout.programs.clear();
    for (const std::string& p : c.programs) layout.programs.push_back((dir / p).string());
    layout.libraryDirs.clear();
    for (const std::string& d : c.libraryDirs) layout.libraryDirs.push_back((dir / d).string());
    SCOPED_TRACE(::testing::Message() << "case " << n - 1 << " (" << c.own << ")");
    const base::Result<BridgePlatform> got = DetectBridgePlatform(c.own, layout);
    if (c.want_arch.empty()) {
      ASSERT_FALSE(got.ok()) << got->arch << " through " << got->loader;
      EXPECT_NE(got.error().message().find(at(c.want)), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->arch, c.want_arch);
      EXPECT_EQ(got->loader, (dir / c.want).string());
    }
  }
}

// The loader as named and as resolved: Debian's /lib/ld-linux-armhf.so.3 is a link into the
// multiarch folder, where libc.so.6 lives.
TEST(BridgePlatformTest, FindsTheCLibraryBesideTheLoadersRealPath) {
  const testing_support::TempDir tmp;
  const fs::path dir = tmp.path();
  Write(dir / "usr/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3", "x");
  Write(dir / "usr/lib/arm-linux-gnueabihf/libc.so.6", Elf(32, kARM, kHard, std::nullopt));
  fs::create_directories(dir / "lib");
  fs::create_symlink(dir / "usr/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3", dir / "lib/ld-linux-armhf.so.3");
  Write(dir / "bin/sh", Elf(32, kARM, kHard, (dir / "lib/ld-linux-armhf.so.3").string()));
  const base::Result<BridgePlatform> got =
      DetectBridgePlatform("arm", SystemLayout{{(dir / "bin/sh").string()}, {}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->arch, "arm");
  EXPECT_EQ(got->loader, (dir / "lib/ld-linux-armhf.so.3").string()) << "run through the name the system uses";
}

// This machine: the loader /bin/sh names, and an image of this program's processor for it.
TEST(BridgePlatformTest, ThisMachinesLoaderIsTheOneItsShellNames) {
  const base::Result<BridgePlatform>& got = SystemBridgePlatform();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->loader.front(), '/');
  EXPECT_EQ(::access(got->loader.c_str(), X_OK), 0) << got->loader;
  EXPECT_TRUE(adminBridgeImages().contains(got->arch)) << got->arch;
  if (ownArchitecture() != "arm") {
    EXPECT_EQ(got->arch, ownArchitecture());
  }
}

}  // namespace
}  // namespace dsm
