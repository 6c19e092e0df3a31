/*
 * Gives the fuzz targets their files and splits their input. The scratch directory is made on
 * first use and kept for the life of the process; FreshDir empties a named part of it between
 * reads, and WriteFile fills that part. Setup failures go through Require and abort the run.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace fuzz {

const std::string& ScratchDir() {
  // Never destroyed: the exit handler that removes the directory still reads it.
  static const std::string* dir = [] {
    // In memory where the system has it: the readers' and writers' flushes cost nothing there.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    // mkdtemp replaces the X's in place, so the buffer must be writable; the same string then
    // becomes the result.
    auto* pattern = new std::string((base / "corvane-fuzz-XXXXXX").string());
    Require(::mkdtemp(pattern->data()) != nullptr, "scratch directory");
    // An abort from Require skips exit handlers, so a failed run leaves its directory behind.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return pattern;
  }();
  return *dir;
}

// Calling again with the same name deletes what the earlier call's path held.
std::string FreshDir(const std::string& name) {
  const std::string dir = ScratchDir() + "/" + name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  Require(std::filesystem::create_directory(dir, ec) && !ec, "fresh directory");
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  return dir;
}

void WriteFile(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  Require(fd >= 0, "open scratch file");
  size_t done = 0;
  // write may take only part of the data, so the rest is sent in further rounds.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    Require(n > 0, "write scratch file");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void ByKind(const uint8_t* data, size_t size, std::string_view kinds, void (*one)(char kind, const std::string& rest)) {
  if (size == 0) return;
  char kind = static_cast<char>(data[0]);
  // `kinds` must not be empty, or this divides by zero.
  if (kinds.find(kind) == std::string_view::npos) kind = kinds[data[0] % kinds.size()];
  one(kind, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
}

}  // namespace fuzz
