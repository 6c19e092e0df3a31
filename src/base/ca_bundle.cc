#include "base/ca_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/file.h"

namespace base {

namespace {
constexpr size_t kLookAt = 64 * 1024;
}  // namespace

const std::vector<std::string> kSystemCABundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/ssl/cert.pem",
};

std::string PackagedCABundle(const std::string& target) { return JoinPath(target, "etc/ca-certificates.crt"); }

bool UsableCABundle(const std::string& path) {
  if (path.empty()) return false;
  // O_NONBLOCK: a FIFO planted at the path must not hold the program up; it is refused below.
  Result<UniqueFd> file = Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file.ok()) return false;
  struct stat st {};
  if (::fstat(file->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Its beginning is enough: a bundle starts with a certificate, or with comments before one.
  std::string text(kLookAt, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file->Get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

std::string ChooseCABundle(const std::vector<std::string>& system, const std::string& packaged) {
  for (const std::string& path : system) {
    if (UsableCABundle(path)) return path;
  }
  if (UsableCABundle(packaged)) return packaged;
  return "";
}

}  // namespace base
