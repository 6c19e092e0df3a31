#include "binaries/source.h"

#include <re2/re2.h>

#include <charconv>

namespace binaries {

const base::Error ErrUnknownBinary = base::NewError("unknown binary");
const base::Error ErrInvalidStableVersion = base::NewError("invalid stable version");

bool SourceError::Matches(const base::ErrorNode& target) const {
  const auto* other = dynamic_cast<const SourceError*>(&target);
  return other != nullptr && other->code_ == code_;
}

base::Error MakeSourceError(std::string code, base::Time retry_at) {
  return base::Error(std::make_shared<SourceError>(std::move(code), retry_at));
}

base::Error Source::CheckExecutable(const std::string&) { return base::OK(); }

base::Error validProduct(const std::string& name) {
  if (name == kTailscale || name == kCloudflared || name == kNetBird) return base::OK();
  return ErrUnknownBinary;
}

std::vector<std::string> programsOf(const std::string& product) {
  if (product == kTailscale) return {"tailscale", "tailscaled"};
  if (product == kNetBird || product == kCloudflared) return {product};
  return {};
}

bool stableVersion(const std::string& version) {
  static const re2::RE2 kStable(R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))");
  return re2::RE2::FullMatch(version, kStable);
}

namespace {
const base::Error ErrVersionRange = base::NewError("version number out of range");

base::Result<std::array<uint64_t, 3>> numbers(const std::string& version) {
  if (!stableVersion(version)) return ErrInvalidStableVersion;
  std::array<uint64_t, 3> out{};
  const char* p = version.data();
  const char* end = version.data() + version.size();
  for (uint64_t& n : out) {
    const auto [next, ec] = std::from_chars(p, end, n);
    if (ec != std::errc()) return ErrVersionRange;
    p = next + (next < end ? 1 : 0);
  }
  return out;
}
}  // namespace

base::Result<int> compare(const std::string& a, const std::string& b) {
  base::Result<std::array<uint64_t, 3>> x = numbers(a);
  if (!x.ok()) return x.error();
  base::Result<std::array<uint64_t, 3>> y = numbers(b);
  if (!y.ok()) return y.error();
  for (size_t i = 0; i < 3; ++i) {
    if ((*x)[i] != (*y)[i]) return (*x)[i] < (*y)[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace binaries
