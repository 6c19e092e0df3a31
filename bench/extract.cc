// One archive extraction, as the binary manager unpacks a release: `bench_extract ARCHIVE
// DIRECTORY PROGRAM...` unpacks the wanted PROGRAMs of the gzip-compressed tar ARCHIVE into the
// existing DIRECTORY (which must not hold them yet) through binaries::extract, within
// kExpansionLimit.
#include <fcntl.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "base/fd.h"
#include "binaries/extract.h"

namespace {

int Run(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_extract ARCHIVE DIRECTORY PROGRAM...\n");
    return 2;
  }
  base::Result<base::UniqueFd> fd = base::Open(argv[1], O_RDONLY);
  if (!fd.ok()) {
    std::fprintf(stderr, "bench_extract: %s\n", fd.error().message().c_str());
    return 1;
  }
  const std::vector<std::string> wanted(argv + 3, argv + argc);
  if (base::Error err = binaries::extract(fd->Get(), argv[2], binaries::kExpansionLimit, wanted)) {
    std::fprintf(stderr, "bench_extract: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::Guarded("bench_extract", Run, argc, argv); }
