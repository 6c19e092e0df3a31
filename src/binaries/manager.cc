/*
 * Keeps each product's programs in candidate directories under one root, with a JSON file per
 * product recording the current and the previous version, their directories and their digests.
 * Operations that change this run under one lock file. Update asks the source for the latest
 * release, then downloads, unpacks and hashes it in a new directory; saving the state file is what
 * makes it current. Rollback swaps the two recorded versions, and Paths hashes the programs again
 * before giving out their paths. Status reads without the lock and tries it only when the recorded
 * phase says that work is going on.
 */
#include "binaries/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/scope_guard.h"
#include "binaries/extract.h"
#include "binaries/official.h"

namespace binaries {

using base::Error;
using base::Result;
using base::UniqueFd;

const Error ErrOperationBusy = base::NewError("binary operation already in progress");
const Error ErrInvalidState = base::NewError("invalid binary state");
const Error ErrDowngrade = base::NewError("release downgrade rejected");
const Error ErrNoPrevious = base::NewError("previous version unavailable");
const Error ErrActivationUnavailable = base::NewError("provider activation unavailable");
const Error ErrInvalidCandidate = base::NewError("invalid candidate directory");
const Error ErrVerificationFailed = base::NewError("installed binary verification failed");
const Error ErrInvalidBinaryFile = base::NewError("invalid binary file");
const Error ErrOperationInterrupted = base::NewError("binary operation interrupted; retry");

namespace {

// locked and Status must use the same name, or Status could not tell a running operation from an
// interrupted one.
constexpr const char* kLockName = "operation.lock";
// Used to make candidate directories, to accept a recorded name in directory() and to find
// leftovers. With another prefix, directories already recorded would be rejected and old ones
// never cleaned up.
constexpr const char* kCandidatePrefix = ".candidate-";
constexpr const char* kStatePrefix = ".state-";
constexpr const char* kDownloadName = "download";
constexpr size_t kHashBuffer = 64 * 1024;
// removeUnusedCandidates learns from this list which state files to read. A product left out would
// have its directories treated as unused and deleted.
constexpr const char* kProducts[] = {kTailscale, kNetBird, kCloudflared};

// Phases that are saved while an operation holds the lock. If the process dies, one of them stays
// in the state file, which is what Status looks for.
bool busyPhase(const std::string& phase) {
  return phase == kPhaseChecking || phase == kPhaseDownloading || phase == kPhaseVerifying;
}

bool isCandidateName(std::string_view name) { return name.rfind(kCandidatePrefix, 0) == 0; }


void removeTree(const std::string& path) {
  // The error_code overload does not throw on file system errors, and a path that is already gone
  // is no error. installLocked relies on this: after a failure both `fail` and the scope guard
  // remove the same directory.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // best effort: leftovers are removed by a later install
}

// Every string in `value` that names a candidate directory.
void collectCandidates(const base::json::Value& value, std::set<std::string>& out) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (isCandidateName(text)) out.insert(text);
  } else if (value.is_structured()) {
    // Goes down through nested arrays and objects, so a name is found at any depth.
    for (const base::json::Value& item : value) collectCandidates(item, out);
  }
}

}  // namespace

// Returns the SHA-256 as lowercase hex, but only for a regular, non-empty file of at most
// kMaxBinaryFile bytes that neither group nor others may write. The context is looked at before
// and after the reading, not between blocks.
Result<std::string> fileDigest(const base::Context& ctx, const std::string& path) {
  if (Error err = ctx.Err()) return err;
  // O_NOFOLLOW makes a symbolic link as the last element fail with ELOOP, reported below as an
  // invalid file. O_NONBLOCK keeps the open of a fifo from waiting for a writer.
  Result<UniqueFd> fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) {
    if (base::ErrnoOf(fd.error()) == ELOOP) return ErrInvalidBinaryFile;
    return fd.error();
  }
  struct stat st {};
  // Checks the open descriptor and not the path, so the file examined is the same one that is read
  // below.
  if (::fstat(fd->Get(), &st) != 0) return base::SysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size <= 0 ||
      st.st_size > kMaxBinaryFile) {
    return ErrInvalidBinaryFile;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::NewError("sha256 unavailable");
  auto buffer = std::make_unique<std::array<unsigned char, kHashBuffer>>();
  int64_t total = 0;
  for (;;) {
    // Never more than one byte past the limit, so a file that grows is still caught.
    const int64_t room = kMaxBinaryFile + 1 - total;
    const size_t want = room < static_cast<int64_t>(buffer->size()) ? static_cast<size_t>(room) : buffer->size();
    // Must come before the read, since a read of 0 bytes returns 0 and would pass for the end of
    // the file. When total equals the limit, room is 1; if that byte arrives, room becomes 0 and
    // the file is refused here.
    if (want == 0) return ErrInvalidBinaryFile;
    const ssize_t n = ::read(fd->Get(), buffer->data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("read " + path, errno);
    }
    if (n == 0) break;
    total += n;
    if (EVP_DigestUpdate(md.get(), buffer->data(), static_cast<size_t>(n)) != 1) {
      return base::NewError("sha256 unavailable");
    }
  }
  // The size was above zero at fstat, but the file may have been cut to nothing since.
  if (total == 0) return ErrInvalidBinaryFile;
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), sum.data(), &len) != 1) return base::NewError("sha256 unavailable");
  if (Error err = ctx.Err()) return err;
  std::string hex;
  // Two digits per byte, so 0x0a becomes "0a" and the 32 bytes always give 64 characters. Paths
  // compares these strings directly.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", sum[i]);
  return hex;
}


// Touches no file; the root directory is made by the first operation that goes through locked.
Manager::Manager(std::string root, Source& source, const base::Clock& clock)
    : root_(std::move(root)), source_(source), clock_(clock) {}

// Runs `body` while holding the operation lock. A lock held elsewhere gives ErrOperationBusy.
// `body` must not call locked again, since a second descriptor in the same process conflicts too;
// so check, installLocked, Paths and removeUnusedCandidates leave locking to their callers.
Error Manager::locked(const base::Context& ctx, const std::function<Error()>& body) {
  if (Error err = base::MakePrivateDir(root_)) return err;
  Result<UniqueFd> lock = base::LockFile(base::JoinPath(root_, kLockName));
  if (!lock.ok()) {
    if (base::Is(lock.error(), base::ErrLocked)) return ErrOperationBusy;
    return lock.error();
  }
  if (Error err = ctx.Err()) return err;
  return body();  // the lock goes with the descriptor, on every way out
}

// Reads a small private file whole. It must be a regular file of mode exactly 0600 and within
// `limit`, otherwise the caller's `invalid` error is returned. A failed open other than ELOOP is
// passed on unchanged, so that readRecord can recognise a missing file.
Result<std::string> readStateFile(const std::string& path, size_t limit, const Error& invalid) {
  Result<UniqueFd> fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) {
    if (base::ErrnoOf(fd.error()) == ELOOP) return invalid;
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return base::SysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_size > static_cast<off_t>(limit)) {
    return invalid;
  }
  Result<std::string> data = base::ReadLimited(fd->Get(), limit);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrTooLarge)) return invalid;  // grew while being read
    return data.error();
  }
  return data;
}

Result<record> readRecord(const std::string& root, const std::string& product) {
  // Checked first because the product name becomes part of a file name.
  if (Error err = validProduct(product)) return err;
  Result<std::string> data = readStateFile(base::JoinPath(root, product + ".json"), kStateFileLimit, ErrInvalidState);
  if (!data.ok()) {
    if (!base::IsNotExist(data.error())) return data.error();
    // No state file means that nothing was ever recorded for the product; that is an idle record
    // and not an error.
    record fresh;
    fresh.State.Product = product;
    fresh.State.Phase = kPhaseIdle;
    return fresh;
  }
  record state;
  if (Error err = json::Decode(*data, state, json::Mode::kStrict)) return err;
  // save takes the file name from State.Product. A record naming another product would be written
  // over that product's file.
  if (state.State.Product != product) return ErrInvalidState;
  return state;
}

Result<Manager::saved> Manager::read(const std::string& product) const { return readRecord(root_, product); }

Error Manager::atomicJSON(const std::string& path, const std::string& data) const {
  return base::ReplaceFile(path, data, kStatePrefix);
}

Error Manager::save(const saved& state) const {
  return atomicJSON(base::JoinPath(root_, state.State.Product + ".json"), json::Encode(state));
}

Result<std::string> Manager::directory(const std::string& name) const {
  // The name comes from the state file, so it must be a single path element with the candidate
  // prefix; something like ".candidate-x/../y" fails on the slash. A product with nothing
  // installed has no name recorded and also ends here.
  if (name.empty() || name.find('/') != std::string::npos || !isCandidateName(name)) return ErrInvalidCandidate;
  return base::JoinPath(root_, name);
}

// Asks the source for the latest release and records the outcome. It saves twice: before the
// request, so that Status can show the check, and after it with the result. The caller holds the
// lock.
Result<Release> Manager::check(const base::Context& ctx, const std::string& product) {
  Result<saved> read_state = read(product);
  if (!read_state.ok()) return read_state.error();
  saved state = std::move(read_state).value();
  state.State.Phase = kPhaseChecking;
  state.State.Error.clear();
  state.State.ErrorCode.clear();
  state.State.RetryAt.clear();
  if (Error err = save(state)) return err;

  Result<Release> release = source_.Latest(ctx, product);
  state.State.CheckedAt = base::FormatRFC3339(clock_.Now());
  // A failed check does not touch the installed programs, so the phase goes back to ready or idle
  // and the failure shows only in the error fields.
  state.State.Phase = state.State.Current.empty() ? kPhaseIdle : kPhaseReady;
  Error result;
  if (!release.ok()) {
    result = release.error();
    state.State.Error = result.message();
    if (const auto* refusal = base::As<SourceError>(result)) {
      state.State.ErrorCode = refusal->Code();
      if (!refusal->RetryAt().IsZero()) state.State.RetryAt = base::FormatRFC3339(refusal->RetryAt());
    }
  } else {
    // Set only on success; after a failed check the last known version stays.
    state.State.Latest = release->Version;
  }
  // A failed save replaces the source's own error and also turns a successful lookup into a
  // failure, so Update does not go on to install.
  if (Error err = save(state)) result = err;
  if (result) return result;
  return release;
}

// Turns the download in `candidate` into the product's programs. Cloudflared's download is the
// program itself and only needs its name and mode; the others are archives for extract. Either way
// no file called "download" is left on success.
Error Manager::unpack(const Release& release, const std::string& candidate) const {
  const std::string download = base::JoinPath(candidate, kDownloadName);
  if (release.Product == kCloudflared) {
    const std::string program = base::JoinPath(candidate, kCloudflared);
    if (::rename(download.c_str(), program.c_str()) != 0) return base::SysError("rename download", errno);
    if (::chmod(program.c_str(), 0700) != 0) return base::SysError("chmod " + program, errno);
    return base::OK();
  }
  std::string required_dir;
  if (release.Product == kTailscale) {
    // Tailscale signs the package's bytes only; its programs count only where this
    // version's package puts them.
    Result<std::string> word = assetArch(Arch, kTailscale);
    if (!word.ok()) return word.error();
    // Version 1.80.2 with the architecture word "arm" gives "tailscale_1.80.2_arm".
    required_dir = "tailscale_" + release.Version + "_" + *word;
  }
  {
    // The inner block closes the archive before it is unlinked, since a deleted file keeps its
    // space for as long as it is open.
    Result<UniqueFd> archive = base::Open(download, O_RDONLY | O_NOFOLLOW);
    if (!archive.ok()) return archive.error();
    if (Error err = extract(archive->Get(), candidate, kExpansionLimit, programsOf(release.Product), required_dir)) {
      return err;
    }
  }
  if (::unlink(download.c_str()) != 0) return base::SysError("remove download", errno);
  return base::OK();
}

// Installs `release` while the caller holds the lock. Until the save near the end, the state file
// goes on naming the old directory and digests, so a failure at any step leaves the current
// version in use.
Error Manager::installLocked(const base::Context& ctx, const Release& release) {
  Result<saved> read_state = read(release.Product);
  if (!read_state.ok()) return read_state.error();
  saved state = std::move(read_state).value();
  if (!stableVersion(release.Version)) return ErrInvalidStableVersion;
  // Compares with the highest version installed so far, not the current one. After 1.3.0 is rolled
  // back to 1.2.0, High is still 1.3.0: 1.2.5 is refused as a downgrade, while 1.3.0 passes, being
  // equal to High but not current, and is installed again.
  if (!state.High.empty()) {
    Result<int> order = compare(release.Version, state.High);
    if (!order.ok()) return order.error();
    if (*order < 0) return ErrDowngrade;
    if (*order == 0 && state.State.Current == release.Version) return base::OK();
  }

  // Too old a release is refused before anything is downloaded. The installed version is
  // unaffected, so the phase does not become failed.
  if (!supportedVersion(release.Product, release.Version)) {
    state.State.Phase = state.State.Current.empty() ? kPhaseIdle : kPhaseReady;
    state.State.Error = ErrTooOld.message();
    if (Error err = save(state)) return diskFull(err);
    return ErrTooOld;
  }

  state.State.Phase = kPhaseDownloading;
  state.State.Error.clear();
  state.State.ErrorCode.clear();
  if (Error err = save(state)) return diskFull(err);
  std::string candidate;
  // From here on a failure is recorded before it is returned; the current version stays. The
  // candidate goes first, so that a full file system has room for the record.
  auto fail = [&](Error err) {
    err = diskFull(err);
    if (!candidate.empty()) removeTree(candidate);
    state.State.Phase = kPhaseFailed;
    state.State.Error = err.message();
    // Only a full disk gets a code; for other failures the code stays empty, as cleared above.
    if (base::Is(err, ErrDiskFull)) state.State.ErrorCode = base::ErrorCode(err);
    (void)save(state);  // best effort: the error itself is what the caller needs
    return err;
  };

  // mkdtemp replaces the six X characters in place, so `candidate` then holds the real path of a
  // new directory with mode 0700.
  candidate = base::JoinPath(root_, std::string(kCandidatePrefix) + "XXXXXX");
  if (::mkdtemp(candidate.data()) == nullptr) {
    const Error err = base::SysError("make candidate directory", errno);
    // No directory was made, so `fail` must have no path to remove.
    candidate.clear();
    return fail(err);
  }
  base::ScopeGuard remove_candidate([&] { removeTree(candidate); });

  Result<std::string> verification = source_.Download(ctx, release, base::JoinPath(candidate, kDownloadName));
  if (!verification.ok()) return fail(verification.error());

  state.State.Phase = kPhaseVerifying;
  if (Error err = save(state)) return fail(err);

  if (Error err = unpack(release, candidate)) return fail(err);
  // unpack takes no context, so a cancellation during it is noticed here.
  if (Error err = ctx.Err()) return fail(err);
  // The new names must reach the disk before the state file mentions them; otherwise a crash could
  // leave a record of a directory that is not there.
  if (Error err = base::SyncDir(candidate)) return fail(err);
  if (Error err = base::SyncDir(root_)) return fail(err);

  std::map<std::string, std::string> digests;
  for (const std::string& program : programsOf(release.Product)) {
    const std::string path = base::JoinPath(candidate, program);
    if (source_.HasCheckExecutable()) {
      if (Error err = source_.CheckExecutable(path)) return fail(err);
    }
    // Hashes the file as it now lies in the candidate directory, by the same function that Paths
    // uses to compare later.
    Result<std::string> digest = fileDigest(ctx, path);
    if (!digest.ok()) return fail(digest.error());
    digests[program] = *digest;
  }

  // Works on a copy, because `fail` saves `state`: if the save of `next` fails, the record it
  // writes still describes the old version.
  saved next = state;
  // The old values must move to the previous fields before they are overwritten. With 1.2.0
  // current and 1.1.0 previous, installing 1.3.0 leaves 1.3.0 and 1.2.0; the state file no longer
  // names 1.1.0's directory.
  next.PreviousDigests = std::move(next.Digests);
  next.Digests = std::move(digests);
  next.State.Previous = next.State.Current;
  next.PreviousDir = next.CurrentDir;
  next.State.Current = release.Version;
  next.High = release.Version;
  // Only the last path element is stored, since directory() rejects a name with a slash.
  next.CurrentDir = candidate.substr(candidate.rfind('/') + 1);
  next.State.Verification = *verification;
  next.State.Phase = kPhaseReady;
  next.State.Error.clear();
  if (Error err = save(next)) return fail(err);
  // Only after the save, and before the cleanup: until then the guard must still remove the
  // directory, and from here on the state file names it.
  remove_candidate.Dismiss();
  removeUnusedCandidates();
  return base::OK();
}

// Removes the candidate directories that no state file and no runtime selection names any
// more. Best effort, under the lock; when any of those files cannot be read it removes nothing.
void Manager::removeUnusedCandidates() const {
  std::set<std::string> used;
  for (const char* product : kProducts) {
    Result<saved> state = read(product);
    if (!state.ok()) return;
    used.insert(state->CurrentDir);
    used.insert(state->PreviousDir);

    // The runtime selection's format is its reader's; any string in it may name a directory.
    const std::string selected = base::JoinPath(root_, std::string(product) + "-selected.json");
    Result<UniqueFd> fd = base::Open(selected, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd.ok()) {
      // Without a selection file there is nothing more to protect for this product; its two
      // recorded directories are already in `used`.
      if (base::IsNotExist(fd.error())) continue;
      return;
    }
    struct stat st {};
    if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    Result<std::string> data = base::ReadLimited(fd->Get(), kStateFileLimit);
    if (!data.ok()) return;
    Result<base::json::Value> value = base::json::Parse(*data);
    if (!value.ok()) return;
    collectCandidates(*value, used);
  }

  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(root_.c_str()));  // glibc opens it close-on-exec
  if (!dir) return;
  std::vector<std::string> unused;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!isCandidateName(name) || used.count(name) != 0) continue;
    struct stat st {};
    const std::string path = base::JoinPath(root_, name);
    // lstat does not follow links, so a symbolic link with a candidate name is left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    unused.push_back(path);
  }
  // Deleted only after the scan, so that the directory does not change while readdir walks it.
  for (const std::string& path : unused) removeTree(path);
}

Error Manager::Check(const base::Context& ctx, const std::string& product) {
  // Checked before the lock, so an unknown product does not even create the root directory.
  if (Error err = validProduct(product)) return err;
  return locked(ctx, [&] { return check(ctx, product).error(); });
}

Error Manager::Update(const base::Context& ctx, const std::string& product) {
  if (Error err = validProduct(product)) return err;
  // Check and install share one hold of the lock, so no other operation can change the state
  // between them. The outer diskFull also covers errors from locking and from check.
  return diskFull(locked(ctx, [&]() -> Error {
    Result<Release> release = check(ctx, product);
    if (!release.ok()) return release.error();
    if (release->Product.empty()) release->Product = product;
    // installLocked picks the state file by release.Product, so a release for another product must
    // not get that far.
    if (release->Product != product) return base::NewError("release for another binary");
    return installLocked(ctx, *release);
  }));
}

// Makes the previous version current by swapping the records; no file is moved or hashed, and
// Paths checks the programs later. High stays as it is. A second rollback swaps the two back,
// provided that version is still supported.
Error Manager::Rollback(const base::Context& ctx, const std::string& product) {
  if (Error err = validProduct(product)) return err;
  return locked(ctx, [&]() -> Error {
    Result<saved> read_state = read(product);
    if (!read_state.ok()) return read_state.error();
    saved state = std::move(read_state).value();
    if (state.State.Previous.empty()) return ErrNoPrevious;
    if (!supportedVersion(product, state.State.Previous)) return ErrTooOld;
    // Digests, version and directory must be swapped together, because Paths checks the files in
    // CurrentDir against Digests.
    std::swap(state.Digests, state.PreviousDigests);
    std::swap(state.State.Current, state.State.Previous);
    std::swap(state.CurrentDir, state.PreviousDir);
    state.State.Phase = kPhaseReady;
    state.State.Error.clear();
    return save(state);
  });
}

// Needs the lock: the candidate of a running install is in no state file until its last save and
// would be deleted as unused.
Error Manager::RemoveUnusedCandidates(const base::Context& ctx) {
  return locked(ctx, [this] {
    removeUnusedCandidates();
    return base::OK();
  });
}

Error Manager::Activate(const base::Context& ctx, const std::string& product,
                        const std::function<Error(const ProgramPaths&)>& use) {
  if (!use) return ErrActivationUnavailable;
  // The lock is held until `use` returns, so no update or cleanup can remove the directory while
  // its paths are in use. `use` must not call a method that takes the lock; it would get
  // ErrOperationBusy.
  return locked(ctx, [&]() -> Error {
    Result<ProgramPaths> paths = Paths(product);
    if (!paths.ok()) return paths.error();
    return use(*paths);
  });
}

// Gives all of the product's program paths or an error, never a part of them. Each file is hashed
// anew on every call and compared with the digest stored at install. It takes no lock; Activate
// calls it with the lock held.
Result<ProgramPaths> Manager::Paths(const std::string& product) const {
  Result<saved> state = read(product);
  if (!state.ok()) return state.error();
  Result<std::string> dir = directory(state->CurrentDir);
  if (!dir.ok()) return dir.error();
  ProgramPaths paths;
  for (const std::string& program : programsOf(product)) {
    const std::string path = base::JoinPath(*dir, program);
    Result<std::string> digest = fileDigest(base::Context::Background(), path);
    if (!digest.ok()) return digest.error();
    const auto stored = state->Digests.find(program);
    // A program without a stored digest is treated like one whose digest differs.
    if (stored == state->Digests.end() || stored->second != *digest) return ErrVerificationFailed;
    paths[program] = path;
  }
  return paths;
}

// Reports the recorded state without changing the state file; corrections to the phase are made
// only in the returned copy.
Result<binaries::Status> Manager::Status(const std::string& product) const {
  Result<saved> read_state = read(product);
  if (!read_state.ok()) return read_state.error();
  saved state = std::move(read_state).value();
  if (busyPhase(state.State.Phase)) {
    // A lock of our own, on a descriptor of our own: an operation of this process holds it too.
    Result<UniqueFd> probe = base::LockFile(base::JoinPath(root_, kLockName));
    // Getting the lock means that no operation is running. The first read may be out of date by
    // then, so the state is read again; a phase that is still busy was left by an operation that
    // ended without recording its result. If the lock is not obtained, the phase stands as read.
    if (probe.ok()) {
      Result<saved> again = read(product);
      if (!again.ok()) return again.error();
      state = std::move(again).value();
      if (busyPhase(state.State.Phase)) {
        state.State.Phase = kPhaseFailed;
        state.State.Error = ErrOperationInterrupted.message();
      }
    }
  }
  binaries::Status out = state.State;
  if (out.Phase == kPhaseIdle && !out.Current.empty()) out.Phase = kPhaseReady;
  // A release older than the minimum is never offered.
  if (!out.Latest.empty() && supportedVersion(product, out.Latest)) {
    if (out.Current.empty()) {
      out.UpdateAvailable = true;
    } else {
      Result<int> order = compare(out.Latest, out.Current);
      // Versions that cannot be compared offer no update. With 1.2.3 current, 1.2.4 is offered,
      // but 1.2.3 and 1.2.2 are not.
      out.UpdateAvailable = order.ok() && *order > 0;
    }
  }
  out.CurrentDir = state.CurrentDir;
  out.PreviousDir = state.PreviousDir;
  out.High = state.High;
  return out;
}

}  // namespace binaries
