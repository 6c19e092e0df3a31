// Which bridge image a NAS runs, and how. 32-bit ARM models ship either a hard-float or a
// soft-float C library, under either loader name; the image is therefore chosen by the float ABI
// in the ELF flags of the system's libc.so.6, and run through the dynamic loader that the system's
// own programs name, so that the interpreter path written in the image never matters. Reading
// the system is a pure function of its files; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dsm {

struct BridgePlatform {
  std::string arch;    // the image: "amd64", "arm64", "arm" (hard-float) or "armel" (soft-float)
  std::string loader;  // the dynamic loader that runs it (the image's path is its first argument)
};

// Where the system is read.
struct SystemLayout {
  // Programs of the system, in order: the first dynamically linked one of this program's processor
  // names the loader. This program itself comes last (it names the loader when it is dynamic).
  std::vector<std::string> programs = {"/bin/sh", "/proc/self/exe"};
  // Where libc.so.6 is looked for after the loader's own directory (as named, then as resolved).
  std::vector<std::string> libraryDirs = {"/lib", "/usr/lib"};
};

// The platform for `own_arch` ("amd64", "arm64" or "arm": this program's processor) on the system
// `layout` describes. Fails, with the reason in the message, when no program names a loader, the
// loader is not a file, or (on 32-bit ARM) libc.so.6 is not found or has an unknown float ABI.
base::Result<BridgePlatform> DetectBridgePlatform(std::string_view own_arch, const SystemLayout& layout = {});

// DetectBridgePlatform for this program on this system, read once.
const base::Result<BridgePlatform>& SystemBridgePlatform();

}  // namespace dsm
