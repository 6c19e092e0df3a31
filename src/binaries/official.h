// The official release source: finds the newest release of each product on its publisher's
// feed (NetBird's and Cloudflare's GitHub releases, Tailscale's stable package feed), downloads
// it over HTTPS from an allow-list of hosts with every transfer bounded, and proves it genuine
// (the publisher's SHA-256, or Tailscale's signing-key chain). No mutable state after
// construction: operations may run at once from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/clock.h"
#include "binaries/source.h"

namespace binaries {

// The plain errors of the source.
extern const base::Error ErrUnsupportedArchitecture;  // "unsupported architecture"
extern const base::Error ErrInvalidReleaseMetadata;   // "invalid release metadata"
extern const base::Error ErrNetBirdAssetMissing;      // "official NetBird release asset missing"
extern const base::Error ErrChecksumMissing;          // "official checksum missing"
extern const base::Error ErrAmbiguousChecksum;        // "ambiguous official checksum"
extern const base::Error ErrUnexpectedAsset;          // "unexpected release asset"
extern const base::Error ErrHostRejected;             // "download host rejected"
extern const base::Error ErrDownloadUnavailable;       // "download unavailable"
extern const base::Error ErrHTTPFailure;              // "download HTTP failure"
extern const base::Error ErrTooLarge;                 // "download too large"
extern const base::Error ErrInterrupted;              // "download interrupted"
extern const base::Error ErrChecksumFailed;           // "checksum verification failed"
extern const base::Error ErrSigningKeyFailed;         // "signing key verification failed"
extern const base::Error ErrSignatureFailed;          // "binary signature verification failed"
extern const base::Error ErrNotExecutable;            // "downloaded file is not a Linux executable"
extern const base::Error ErrWrongArchitecture;        // "downloaded executable is for another architecture"

// The architecture word of this build's target: "arm", "arm64" or "amd64".
std::string BuildArch();

// The architecture word in the asset names (and in Tailscale's archive directory) for a
// source architecture and a product: ErrUnsupportedArchitecture or ErrUnknownBinary otherwise.
base::Result<std::string> assetArch(const std::string& arch, const std::string& product);

// The publishers' answers, read as the source reads them; `arch` is the asset architecture
// word and the hosts are those the URLs must name.
struct NetBirdListing {
  std::string Version;
  std::string Asset;         // the archive's file name
  std::string AssetURL;
  std::string ChecksumsURL;  // the release's checksum file
};
// NetBird's GitHub release: a stable "v" tag listing its archive and its checksum file.
base::Result<NetBirdListing> netbirdListing(const std::string& metadata, const std::string& arch,
                                            const std::string& web_host);
// The digest by `md` of the file at `path`, raw bytes, read through a fixed buffer; `length`
// gets the bytes read. Tailscale's signature check signs the BLAKE2s-256 of its archive.
base::Result<std::string> hashFile(const std::string& path, const EVP_MD* md, uint64_t& length);
// The lower-case SHA-256 that a "<digest> [*]<name>" checksum file gives `asset`, exactly once.
base::Result<std::string> checksumOf(const std::string& checksums, const std::string& asset);
// Tailscale's stable feed ("?mode=json"): the tarball of `arch` of the listed version.
base::Result<Release> tailscaleRelease(const std::string& feed, const std::string& arch, const std::string& package_host);
// cloudflared's GitHub release: the program's asset and its SHA-256 (the asset's digest, or the
// release body's "<asset>: <hex>" line).
base::Result<Release> cloudflaredRelease(const std::string& metadata, const std::string& arch,
                                         const std::string& web_host);

// Where the source may go and what it trusts. Production values come from Production();
// tests give their own hosts ("127.0.0.1:port" each), authority and keys.
struct SourceSettings {
  std::string APIHost;      // GitHub's REST API
  std::string WebHost;      // GitHub's web host (asset download URLs)
  std::string PackageHost;  // Tailscale's package feed
  // Every host a transfer may reach, redirects included, compared exactly as written (a port
  // is part of it).
  std::set<std::string> Hosts;
  std::string CABundle;  // a PEM file of trusted authorities; empty: the system's roots
  std::string Roots;     // PEM blocks "ROOT PUBLIC KEY" trusted for Tailscale's signing keys
  std::string Arch;
  int64_t MaxBinary = 268435456;
  // One transfer, whole: a 150 MB program over a slow link takes long; StallLimit catches a
  // transfer that stopped.
  std::chrono::milliseconds RequestLimit{3600000};
  std::chrono::milliseconds StallLimit{60000};    // no byte for this long: "download stalled"
  std::chrono::milliseconds LatestLimit{30000};  // finding a release, all requests together

  // api.github.com, github.com, pkgs.tailscale.com with dl.tailscale.com (its packages'
  // CDN, where it redirects them) and both hosts GitHub stores assets on;
  // Tailscale's two published roots; the system's authorities; this build's architecture.
  static SourceSettings Production();
};

class OfficialSource final : public Source {
 public:
  explicit OfficialSource(SourceSettings settings, const base::Clock* clock = nullptr);

  // Told a download's progress as it goes: the product, the bytes received so far and the
  // length the host declared (0 when it declared none). Set before the first download; called
  // on the downloading thread.
  std::function<void(const std::string& product, int64_t received, int64_t expected)> Progress;

  base::Result<Release> Latest(const base::Context& ctx, const std::string& product) override;
  base::Result<std::string> Download(const base::Context& ctx, const Release& release,
                                     const std::string& path) override;
  bool HasCheckExecutable() const override { return true; }
  base::Error CheckExecutable(const std::string& path) override;

  // Receives body bytes; false stops the transfer ("download interrupted").
  using Writer = std::function<bool(std::string_view)>;
  // GETs `url` (redirects followed here, at most four, each checked), writing at most `limit`
  // bytes of a 200 answer to `writer`.
  // `progress`, when given, is told the bytes received and the declared length as they come.
  base::Error fetch(const base::Context& ctx, const std::string& url, int64_t limit, const Writer& writer,
                    const std::function<void(int64_t, int64_t)>* progress = nullptr) const;
  base::Result<std::string> get(const base::Context& ctx, const std::string& url, int64_t limit) const;

  const SourceSettings& settings() const { return settings_; }

 private:
  base::Result<std::string> archWord(const std::string& product) const;
  base::Result<Release> latestNetBird(const base::Context& ctx, const std::string& arch) const;
  base::Result<Release> latestTailscale(const base::Context& ctx, const std::string& arch) const;
  base::Result<Release> latestCloudflared(const base::Context& ctx, const std::string& arch) const;
  base::Error verifyTailscale(const base::Context& ctx, const std::string& url, const std::string& path) const;

  const SourceSettings settings_;
  const base::Clock* clock_;
};

// A refused GitHub answer as a SourceError ("github_refused" or "github_rate_limited" with its
// retry time), or success for any other answer. Header names are matched without regard to case.
base::Error refusal(long status, const std::function<std::string(const std::string&)>& header, base::Time now);

// Whether some PEM block of `type` in `bundle` holding a 32-byte Ed25519 key verifies
// `signature` over `message`; other blocks are skipped.
bool verifyBundle(std::string_view bundle, const std::string& type, std::string_view message,
                  std::string_view signature);

// The executable check of an architecture word, for a file at `path`.
base::Error checkELF(const std::string& arch, const std::string& path);

}  // namespace binaries
