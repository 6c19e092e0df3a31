// One file digest, as the binary manager takes it: `bench_digest sha256|blake2s256 FILE` prints the
// lower-case hex digest and FILE, as `openssl dgst -r` does. sha256 goes through
// binaries::fileDigest (the digest of every installed program), blake2s256 through
// binaries::hashFile with BLAKE2s-256 (what Tailscale's archive signature covers).
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "bench/bench_main.h"
#include "base/digest.h"
#include "binaries/manager.h"
#include "binaries/official.h"

namespace {

int Run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_digest sha256|blake2s256 FILE\n");
    return 2;
  }
  const std::string algorithm = argv[1], path = argv[2];
  std::string hex;
  if (algorithm == "sha256") {
    base::Result<std::string> digest = binaries::fileDigest(base::Context::Background(), path);
    if (!digest.ok()) {
      std::fprintf(stderr, "bench_digest: %s\n", digest.error().message().c_str());
      return 1;
    }
    hex = *digest;
  } else if (algorithm == "blake2s256") {
    uint64_t length = 0;
    base::Result<std::string> digest = binaries::hashFile(path, EVP_blake2s256(), length);
    if (!digest.ok()) {
      std::fprintf(stderr, "bench_digest: %s\n", digest.error().message().c_str());
      return 1;
    }
    hex = base::HexEncode(*digest);
  } else {
    std::fprintf(stderr, "bench_digest: unknown algorithm %s (sha256 or blake2s256)\n", algorithm.c_str());
    return 2;
  }
  std::printf("%s *%s\n", hex.c_str(), path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::Guarded("bench_digest", Run, argc, argv); }
