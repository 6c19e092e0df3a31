// Published releases for the feed stand-in: the API answers, checksum files, archives in the
// publishers' layouts and Tailscale's signing chain, for one version of each product, built
// from one payload program. For tests only; building a catalogue touches no shared state.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "standins/feed/feed.h"

namespace feed {

// The hosts of a feed server, by index. The package host redirects Tailscale's packages and
// their signatures to its CDN host, as pkgs.tailscale.com does to dl.tailscale.com.
enum HostIndex { kAPIHost = 0, kWebHost = 1, kPackageHost = 2, kAssetHost = 3, kTailscaleCDNHost = 4, kHostCount = 5 };

// An Ed25519 private key read from a PEM file.
class SigningKey {
 public:
  static base::Result<SigningKey> Load(const std::string& path);
  // The raw public key as a PEM block of `type` ("ROOT PUBLIC KEY", "SIGNING PUBLIC KEY").
  std::string PublicPEM(const std::string& type) const;
  base::Result<std::string> Sign(const std::string& message) const;

 private:
  std::string private_raw_;  // the 32-byte seed
  std::string public_raw_;
};

// The 40-byte message Tailscale signs for a package: BLAKE2s-256 of it and its length.
std::string PackageMessage(const std::string& package);

// One file of an archive; names ending in "/" are directories.
struct Entry {
  std::string name;
  std::string data;
  int mode = 0755;
};
// A gzip-compressed tar archive of `entries`, in order.
base::Result<std::string> TarGz(const std::vector<Entry>& entries);

struct Catalog {
  std::string arch;     // "amd64", "arm64" or "arm"
  std::string program;  // the bytes every published program carries
  // The published version of each product; empty publishes nothing for it.
  std::string netbird, tailscale, cloudflared;
  // How downloads of the programs' archives behave.
  std::chrono::milliseconds pace{0};
  bool stall = false;
  std::chrono::milliseconds stall_for{3000};
};

// Sets every answer of `catalog` on `server`, whose hosts are indexed by HostIndex. `root`
// signs the signing key bundle, `signer` the Tailscale package.
base::Error Publish(Server& server, const Catalog& catalog, const SigningKey& root, const SigningKey& signer);

}  // namespace feed
