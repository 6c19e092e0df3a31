/*
 * Decides which products and versions are acceptable and gives failures common error values.
 * supportedVersion takes the floor from minimumVersion and passes both versions to compare, which
 * has numbers split them after stableVersion has checked their form. A version that cannot be read
 * is an error in compare and simply unsupported one level up. The functions keep no changing
 * state.
 */
#include "binaries/source.h"

#include <re2/re2.h>

#include <cerrno>
#include <charconv>

namespace binaries {

const base::Error ErrUnknownBinary = base::NewError("unknown binary");
const base::Error ErrInvalidStableVersion = base::NewError("invalid stable version");
const base::Error ErrTooOld = base::NewError("release older than supported");
const base::Error ErrDiskFull = base::Coded("disk_full", "disk full");
const base::Error ErrStalled = base::NewError("download stalled");
const base::Error ErrClientUnsupported = base::Coded("client_unsupported", "client program older than supported");

// Only the code counts: two rate limits with different retry times match. Another kind of error
// node makes the cast null and never matches.
bool SourceError::Matches(const base::ErrorNode& target) const {
  const auto* other = dynamic_cast<const SourceError*>(&target);
  return other != nullptr && other->code_ == code_;
}

base::Error MakeSourceError(std::string code, base::Time retry_at) {
  return base::Error(std::make_shared<SourceError>(std::move(code), retry_at));
}

// Goes with HasCheckExecutable, which is false by default; a source with a real check must
// override both.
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
  // FullMatch covers the whole string, so "v1.2.3", "1.2" and "1.2.3-rc1" fail. The length of a
  // number is not limited here; numbers catches overflow.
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
    // Steps over the dot; after the last number next equals end and p must not move past it.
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
  // The first difference decides, by number and not by text: 0.100.0 is above 0.78.0.
  for (size_t i = 0; i < 3; ++i) {
    if ((*x)[i] != (*y)[i]) return (*x)[i] < (*y)[i] ? -1 : 1;
  }
  return 0;
}

std::string minimumVersion(const std::string& product) {
  // Tailscale: serve with --https=PORT and --yes (the serve command of 1.52 and later, --yes
  //   a few releases on), status --peers=false, https+insecure:// targets, --auth-key=file:.
  // NetBird: up --allow-remote-jobs=false (the first release after 0.77.1), --disable-ipv6
  //   (0.71.0), service run --disable-networks (0.69.0), and its SOCKS proxy bound to the
  //   loopback address it is given (0.74.7).
  // cloudflared: tunnel run --token-file (2025.4.0).
  if (product == kTailscale) return "1.58.0";
  // Must itself be a stable version, or supportedVersion would refuse every release.
  if (product == kNetBird) return "0.78.0";
  if (product == kCloudflared) return "2025.4.0";
  return "";
}

bool supportedVersion(const std::string& product, const std::string& version) {
  const std::string floor = minimumVersion(product);
  if (floor.empty()) return false;
  base::Result<int> order = compare(version, floor);
  return order.ok() && *order >= 0;
}

base::Error diskFull(const base::Error& err) {
  if (!err) return err;
  if (base::Is(err, ErrDiskFull)) return ErrDiskFull;
  const int code = base::ErrnoOf(err);
  // An exhausted quota counts as a full disk too.
  if (code == ENOSPC || code == EDQUOT) return ErrDiskFull;
  return err;
}

}  // namespace binaries
