// libFuzzer target: a release archive through `extract`. The first byte chooses how the rest is
// read: bit 0 set, as gzip bytes as they are; clear, as a tar stream compressed here first (so
// the fuzzer reaches the tar reader past gzip's checksums); bit 1 asks for NetBird's program
// rather than Tailscale's two, bit 2 requires them in a directory. Whatever happens, the
// directory holds nothing but wanted programs as regular files within the limit.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "binaries/extract.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr int64_t kLimit = 1 << 20;

std::string gzipped(const std::string& raw) {
  z_stream z{};
  fuzz::Require(deflateInit2(&z, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(raw.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  fuzz::Require(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  const uint8_t mode = data[0];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string archive = (mode & 1) ? rest : gzipped(rest);

  base::UniqueFd fd(::memfd_create("archive", MFD_CLOEXEC));
  fuzz::Require(fd.Get() >= 0, "memfd_create");
  fuzz::Require(::write(fd.Get(), archive.data(), archive.size()) == static_cast<ssize_t>(archive.size()), "write archive");
  fuzz::Require(::lseek(fd.Get(), 0, SEEK_SET) == 0, "rewind archive");

  const std::vector<std::string> wanted =
      (mode & 2) ? std::vector<std::string>{"netbird"} : std::vector<std::string>{"tailscale", "tailscaled"};
  const std::string required = (mode & 4) ? "tailscale_1.2.3_arm" : "";
  const std::string dir = fuzz::ScratchDir() + "/candidate";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const base::Error err = binaries::extract(fd.Get(), dir, kLimit, wanted, required);

  int64_t total = 0;
  size_t found = 0;
  if (std::filesystem::exists(std::filesystem::symlink_status(dir))) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      bool is_wanted = false;
      for (const std::string& w : wanted) is_wanted = is_wanted || w == name;
      fuzz::Require(is_wanted, "only wanted names in the directory");
      fuzz::Require(entry.is_regular_file() && !entry.is_symlink(), "only regular files in the directory");
      total += static_cast<int64_t>(entry.file_size());
      ++found;
    }
  }
  fuzz::Require(total <= kLimit, "written files within the limit");
  if (!err) fuzz::Require(found == wanted.size(), "a successful extract writes every wanted program");
  return 0;
}
