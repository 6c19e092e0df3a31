// The install manager: keeps each product's programs on disk under one root directory, with
// the current and previous versions and the highest version ever installed; checks the
// release source, installs a release into a fresh candidate directory after download,
// verification and unpacking, rolls back, and hands verified program paths to whoever runs
// them. Every change is an atomic replacement of the product's state file, and the
// cross-process lock "operation.lock" serialises all operations on a root. A Manager's
// operations are safe from any thread; its settings are set before the first operation.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "binaries/official.h"
#include "binaries/source.h"

namespace binaries {

extern const base::Error ErrOperationBusy;            // "binary operation already in progress"
extern const base::Error ErrInvalidState;             // "invalid binary state"
extern const base::Error ErrDowngrade;                // "release downgrade rejected"
extern const base::Error ErrNoPrevious;               // "previous version unavailable"
extern const base::Error ErrActivationUnavailable;    // "provider activation unavailable"
extern const base::Error ErrInvalidCandidate;         // "invalid candidate directory"
extern const base::Error ErrVerificationFailed;       // "installed binary verification failed"
extern const base::Error ErrInvalidBinaryFile;        // "invalid binary file"
extern const base::Error ErrOperationInterrupted;              // "binary operation interrupted; retry"

// Phases of a product.
inline constexpr const char* kPhaseIdle = "idle";
inline constexpr const char* kPhaseChecking = "checking";
inline constexpr const char* kPhaseDownloading = "downloading";
inline constexpr const char* kPhaseVerifying = "verifying";
inline constexpr const char* kPhaseReady = "ready";
inline constexpr const char* kPhaseFailed = "failed";

// The largest program file, and the most a state file may hold.
inline constexpr int64_t kMaxBinaryFile = 536870912;  // 512 MiB
inline constexpr size_t kStateFileLimit = 16384;

// A product's public state; also the record of the binaries protocol. Times are UTC RFC 3339
// texts with whole seconds, empty when unset.
struct Status {
  std::string RuntimeVersion;  // filled by the binary service; stored empty
  bool Busy = false;           // filled by the binary service
  std::string Product;
  std::string Current;
  std::string Latest;
  std::string Previous;
  std::string CheckedAt;
  std::string Verification;
  bool UpdateAvailable = false;  // computed when read
  std::string Phase;
  std::string Error;
  std::string ErrorCode;
  std::string RetryAt;
  // A running download's bytes so far and the length the host declared: filled by the binary
  // service, never stored.
  int64_t Received = 0;
  int64_t Expected = 0;
  // Copies of the stored fields; never serialised.
  std::string CurrentDir;
  std::string PreviousDir;
  std::string High;

  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    StoredFields(self, field);
    field("received", self.Received, json::kOmitEmpty);
    field("expected", self.Expected, json::kOmitEmpty);
  }
  // What "<product>.json" holds of it.
  template <typename Self, typename F>
  static void StoredFields(Self& self, F&& field) {
    field("runtimeVersion", self.RuntimeVersion, json::kAlways);
    field("busy", self.Busy, json::kAlways);
    field("product", self.Product, json::kAlways);
    field("current", self.Current, json::kAlways);
    field("latest", self.Latest, json::kAlways);
    field("previous", self.Previous, json::kAlways);
    field("checkedAt", self.CheckedAt, json::kAlways);
    field("verification", self.Verification, json::kAlways);
    field("updateAvailable", self.UpdateAvailable, json::kAlways);
    field("phase", self.Phase, json::kAlways);
    field("error", self.Error, json::kAlways);
    field("errorCode", self.ErrorCode, json::kOmitEmpty);
    field("retryAt", self.RetryAt, json::kOmitEmpty);
  }
};

// The content of "<product>.json", keys in this order. The runtime adapter keeps whole
// records in its selection, so a switch back needs nothing but that file.
struct record {
  std::map<std::string, std::string> Digests;
  std::map<std::string, std::string> PreviousDigests;
  binaries::Status State;
  std::string CurrentDir;
  std::string PreviousDir;
  std::string High;

  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("Digests", self.Digests, json::kAlways);
    field("PreviousDigests", self.PreviousDigests, json::kAlways);
    binaries::Status::StoredFields(self.State, field);
    field("CurrentDir", self.CurrentDir, json::kAlways);
    field("PreviousDir", self.PreviousDir, json::kAlways);
    field("High", self.High, json::kAlways);
  }
};

// Reads a state file of the binaries root: never through a link and never waiting on a FIFO,
// only a regular file of mode 0600 within `limit` bytes; anything else is `invalid`. An open
// failure other than a link is returned as it is (base::IsNotExist tells a missing file).
base::Result<std::string> readStateFile(const std::string& path, size_t limit, const base::Error& invalid);

// The record of `product` under `root`; a product never installed has a record without a
// version, in phase "idle". A file that does not decode gives that decoding error.
base::Result<record> readRecord(const std::string& root, const std::string& product);

// The programs of one version: program name -> full path.
using ProgramPaths = std::map<std::string, std::string>;

// The lower-case hexadecimal SHA-256 of the program at `path`, streamed through a fixed
// buffer. The file must be a regular file (never reached through a symbolic link), not
// writable by group or others, not empty and at most kMaxBinaryFile bytes, otherwise
// ErrInvalidBinaryFile. A finished `ctx` gives its error.
base::Result<std::string> fileDigest(const base::Context& ctx, const std::string& path);

class Manager {
 public:
  // `source` and `clock` must outlive the manager.
  Manager(std::string root, Source& source, const base::Clock& clock = base::SystemClock());

  // The architecture word of the release archives ("amd64", "arm64" or "arm"); it names the
  // directory that holds Tailscale's programs.
  std::string Arch = BuildArch();

  // Asks the source for the latest release of `product` and records it.
  base::Error Check(const base::Context& ctx, const std::string& product);
  // Checks, then installs the latest release, within one hold of the lock. A release older
  // than the product's minimum is not installed (ErrTooOld); a full file system is ErrDiskFull,
  // with the code "disk_full" in the state.
  base::Error Update(const base::Context& ctx, const std::string& product);
  // Makes the previous version current again; the highest version stays. A previous version
  // older than the product's minimum is refused (ErrTooOld).
  base::Error Rollback(const base::Context& ctx, const std::string& product);
  // Removes the candidate directories that no state file and no runtime selection names (left
  // by a download that a crash broke off), under the lock; best effort.
  base::Error RemoveUnusedCandidates(const base::Context& ctx);
  // Under the lock, hands the verified programs of the current version to `use`.
  base::Error Activate(const base::Context& ctx, const std::string& product,
                       const std::function<base::Error(const ProgramPaths&)>& use);
  // The product's state as shown to users; never waits for the lock.
  base::Result<binaries::Status> Status(const std::string& product) const;
  // The current version's programs, each checked against its recorded digest.
  base::Result<ProgramPaths> Paths(const std::string& product) const;

 private:
  using saved = record;

  base::Error locked(const base::Context& ctx, const std::function<base::Error()>& body);
  base::Result<saved> read(const std::string& product) const;
  base::Error save(const saved& state) const;
  base::Error atomicJSON(const std::string& path, const std::string& data) const;
  base::Result<Release> check(const base::Context& ctx, const std::string& product);
  base::Error installLocked(const base::Context& ctx, const Release& release);
  base::Error unpack(const Release& release, const std::string& candidate) const;
  base::Result<std::string> directory(const std::string& name) const;
  void removeUnusedCandidates() const;

  std::string root_;
  Source& source_;
  const base::Clock& clock_;
};

}  // namespace binaries
