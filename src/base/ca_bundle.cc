#include "base/ca_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>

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
  Result<std::string> text = ReadHead(file->Get(), kLookAt);
  if (!text.ok()) return false;
  return text->find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

std::string ChooseCABundle(const std::vector<std::string>& system, const std::string& packaged) {
  for (const std::string& path : system) {
    if (UsableCABundle(path)) return path;
  }
  if (UsableCABundle(packaged)) return packaged;
  return "";
}

std::vector<std::string> CABundleEnvironment(const std::string& chosen) {
  if (chosen.empty() || chosen == kSystemCABundles.front()) return {};
  return {"SSL_CERT_FILE=" + chosen};
}

}  // namespace base
