// libFuzzer target: the publishers' release answers as the official source reads them: GitHub's
// release JSON for NetBird and cloudflared, Tailscale's "?mode=json" feed and NetBird's checksum
// file. The first byte picks the answer (a letter below; any other byte picks by its value).
// An accepted release is a stable version on the expected host, with a lower-case SHA-256 where
// the publisher gives one.
#include <cstdint>
#include <string>
#include <string_view>

#include "binaries/official.h"
#include "binaries/source.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Require;

constexpr const char* kWebHost = "github.com";
constexpr const char* kPackageHost = "pkgs.tailscale.com";
constexpr const char* kNetBirdAsset = "netbird_0.36.5_linux_armv6.tar.gz";

bool lowerHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void requireRelease(const binaries::Release& r, const std::string& host, bool digest, const char* what) {
  Require(binaries::stableVersion(r.Version), what);
  Require(r.URL.rfind("https://" + host + "/", 0) == 0, what);
  Require(digest ? lowerHex64(r.SHA256) : r.SHA256.empty(), what);
}

constexpr std::string_view kKinds = "nktc";

void fuzzOne(char kind, const std::string& rest) {
  switch (kind) {
    case 'n': {
      base::Result<binaries::NetBirdListing> l = binaries::netbirdListing(rest, "armv6", kWebHost);
      if (l.ok()) {
        Require(binaries::stableVersion(l->Version), "NetBird listing version");
        const std::string prefix = std::string("https://") + kWebHost + "/netbirdio/netbird/releases/download/v" + l->Version + "/";
        Require(l->AssetURL == prefix + l->Asset && l->ChecksumsURL.rfind(prefix, 0) == 0, "NetBird listing URLs");
      }
      break;
    }
    case 'k': {
      base::Result<std::string> sum = binaries::checksumOf(rest, kNetBirdAsset);
      if (sum.ok()) Require(lowerHex64(*sum), "checksum file digest");
      break;
    }
    case 't': {
      base::Result<binaries::Release> r = binaries::tailscaleRelease(rest, "arm", kPackageHost);
      if (r.ok()) requireRelease(*r, kPackageHost, false, "Tailscale feed");
      break;
    }
    case 'c': {
      base::Result<binaries::Release> r = binaries::cloudflaredRelease(rest, "arm", kWebHost);
      if (r.ok()) requireRelease(*r, kWebHost, true, "cloudflared release");
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByKind(data, size, kKinds, fuzzOne);
  return 0;
}
