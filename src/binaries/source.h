// The release source contract between the install manager and the official feeds: releases,
// the feeds' coded refusals, stable versions and the product names. Values only; safe from any
// thread. A Source implementation documents its own thread-safety.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace binaries {

namespace json = base::json;

// The three products. "tailscale" brings the programs "tailscale" and "tailscaled".
inline constexpr const char* kTailscale = "tailscale";
inline constexpr const char* kNetBird = "netbird";
inline constexpr const char* kCloudflared = "cloudflared";

// How a download was proven genuine.
inline constexpr const char* kVerifiedSHA256 = "sha256";
inline constexpr const char* kVerifiedDistsign = "distsign";

extern const base::Error ErrUnknownBinary;          // "unknown binary"
extern const base::Error ErrInvalidStableVersion;   // "invalid stable version"
extern const base::Error ErrTooOld;                 // "release older than supported"
extern const base::Error ErrDiskFull;               // coded "disk_full", "disk full"
extern const base::Error ErrStalled;                // "download stalled"
// A runtime's installed program is older than the arguments it is given need: coded
// "client_unsupported".
extern const base::Error ErrClientUnsupported;

// One release found by a source.
struct Release {
  std::string Product;
  std::string Version;
  std::string URL;     // never serialised
  std::string SHA256;  // expected digest, hexadecimal; empty for signature-verified products
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("product", self.Product, json::kAlways);
    field("version", self.Version, json::kAlways);
  }
};

// A release feed's refusal: "github_refused" or "github_rate_limited", with the time it may be
// asked again (zero when unknown). Its text is "release feed: " and the code; it matches any
// SourceError with the same code.
class SourceError final : public base::ErrorNode {
 public:
  SourceError(std::string code, base::Time retry_at) : code_(std::move(code)), retry_at_(retry_at) {}
  const std::string& Code() const { return code_; }
  base::Time RetryAt() const { return retry_at_; }
  std::string Message() const override { return "release feed: " + code_; }
  bool Matches(const base::ErrorNode& target) const override;

 private:
  std::string code_;
  base::Time retry_at_;
};
base::Error MakeSourceError(std::string code, base::Time retry_at);

// Finds and downloads releases.
class Source {
 public:
  virtual ~Source() = default;
  // The newest release of `product`.
  virtual base::Result<Release> Latest(const base::Context& ctx, const std::string& product) = 0;
  // Downloads `release` into the new file `path` and proves it genuine; the result is the
  // verification word (kVerifiedSHA256 or kVerifiedDistsign). A failure may leave `path`.
  virtual base::Result<std::string> Download(const base::Context& ctx, const Release& release,
                                             const std::string& path) = 0;
  // Whether CheckExecutable does anything; the manager asks before it checks programs.
  virtual bool HasCheckExecutable() const { return false; }
  // Whether the program at `path` runs on this source's architecture. Default: success.
  virtual base::Error CheckExecutable(const std::string& path);
};

// "tailscale", "cloudflared" and "netbird" are valid; anything else is ErrUnknownBinary.
base::Error validProduct(const std::string& name);

// The program files of a product, in order ("tailscale", "tailscaled" for "tailscale").
std::vector<std::string> programsOf(const std::string& product);

// Whether `version` is three dot-separated decimal numbers without leading zeros.
bool stableVersion(const std::string& version);

// -1, 0 or 1 as `a` is lower than, equal to or higher than `b`; ErrInvalidStableVersion when
// either is not a stable version; a number beyond 64 bits gives its conversion error.
base::Result<int> compare(const std::string& a, const std::string& b);

// The oldest release of `product` that accepts every argument this package passes to it (and,
// for NetBird, keeps its proxy on loopback); empty for an unknown product.
std::string minimumVersion(const std::string& product);
// Whether `version` of `product` is at least its minimum; an unreadable version is not.
bool supportedVersion(const std::string& product, const std::string& version);

// ErrDiskFull when `err` is, or wraps, a system error of a full file system (ENOSPC, EDQUOT);
// otherwise `err` itself.
base::Error diskFull(const base::Error& err);

}  // namespace binaries
