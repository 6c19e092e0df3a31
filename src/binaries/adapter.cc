/*
 * Decides which verified candidate directory a product runs from and keeps that choice in a
 * selection file under the root, with a copy in memory. Resolve takes the cached record, else the
 * file, else adopts the manager's record, and checks the program digests before it hands out a
 * path. Switching has two steps: PrepareRefresh verifies the new record and returns a commit and a
 * rollback closure that share one prepared state. `mu_` serialises these operations, while
 * `cache_mu_` covers only the map and is taken second when both are needed.
 */
#include "binaries/adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"

namespace binaries {

using base::Error;
using base::Result;
using base::UniqueFd;

const Error ErrVerifiedUnavailable = base::NewError("verified binary unavailable");
const Error ErrInvalidSelection = base::NewError("invalid binary selection");
// Tells "nothing to switch" apart from a failed check: PrepareRefresh returns it when the
// installed directory is already the selected one.
const Error ErrSelectionCurrent = base::NewError("binary selection already current");

namespace {

constexpr const char* kCandidatePrefix = ".candidate-";
constexpr const char* kTempPrefix = ".state-";

// The product a program belongs to.
Result<std::string> productOf(const std::string& name) {
  // Both programs map to one product, so they share a selection and switch together.
  if (name == "tailscale" || name == "tailscaled") return std::string(kTailscale);
  if (name == kNetBird || name == kCloudflared) return name;
  return ErrUnknownBinary;
}



}  // namespace

// What a prepared switch remembers: the manager's record it switches to, and the selection it
// replaces (none when the product had no selection file).
struct RuntimeAdapter::prepared {
  // Kept so that commit still sees a cancellation that came after the preparation.
  base::Context ctx;
  std::string product;
  record next;
  std::optional<selection> old;
};

RuntimeAdapter::RuntimeAdapter(std::string root) : root_(std::move(root)) {}

std::string RuntimeAdapter::selectionPath(const std::string& product) const {
  return base::JoinPath(root_, product + "-selected.json");
}


Result<selection> RuntimeAdapter::readSelection(const std::string& product) const {
  Result<std::string> data = readStateFile(selectionPath(product), kSelectionFileLimit, ErrInvalidSelection);
  if (!data.ok()) return data.error();
  selection s;
  if (json::Decode(*data, s, json::Mode::kStrict)) return ErrInvalidSelection;
  // A file that decodes but names another product or no version counts as invalid, so Resolve
  // stops with an error and does not adopt the manager's record over it.
  if (s.Current.State.Product != product || s.Current.State.Current.empty()) return ErrInvalidSelection;
  return s;
}

Error RuntimeAdapter::writeSelection(const std::string& product, const selection& s) const {
  const std::string data = json::Encode(s);
  // Never write what could not be read back.
  if (data.size() > kSelectionFileLimit) return ErrInvalidSelection;
  return base::ReplaceFile(selectionPath(product), data, kTempPrefix);
}

// Hashes the product's programs and stops at the first failure, so paths come back for all of them
// or none. Callers hold `mu_`.
Result<ProgramPaths> RuntimeAdapter::verify(const base::Context& ctx, const std::string& product,
                                            const record& r) const {
  if (r.State.Current.empty() || r.State.Verification.empty()) return ErrVerifiedUnavailable;
  const std::string& dir = r.CurrentDir;
  // The directory must be a single name with the candidate prefix, which keeps the joined path
  // directly below `root_`: ".candidate-1" passes, "a/.candidate-1" does not.
  if (dir.empty() || dir.find('/') != std::string::npos || dir.rfind(kCandidatePrefix, 0) != 0) {
    return ErrInvalidCandidate;
  }
  ProgramPaths paths;
  for (const std::string& program : programsOf(product)) {
    const std::string path = base::JoinPath(base::JoinPath(root_, dir), program);
    Result<std::string> digest = Hash(ctx, path);
    if (!digest.ok()) return digest.error();
    const auto stored = r.Digests.find(program);
    if (stored == r.Digests.end() || stored->second != *digest) return ErrVerificationFailed;
    paths[program] = path;
  }
  return paths;
}

void RuntimeAdapter::cache(const std::string& product, const record& r) {
  base::MutexLock lock(cache_mu_);
  selected_[product] = r;
}

Result<ResolvedProgram> RuntimeAdapter::Resolve(const base::Context& ctx, const std::string& name) {
  Result<std::string> product = productOf(name);
  if (!product.ok()) return product.error();

  base::MutexLock lock(mu_);
  std::optional<record> chosen;
  {
    base::MutexLock cache_lock(cache_mu_);
    if (auto it = selected_.find(*product); it != selected_.end()) chosen = it->second;
  }
  bool first_use = false;
  if (!chosen) {
    Result<selection> stored = readSelection(*product);
    if (stored.ok()) {
      chosen = std::move(stored->Current);
    } else if (base::IsNotExist(stored.error())) {
      // Reached only when the selection file is missing; any other read error ends the call.
      Result<record> installed = readRecord(root_, *product);
      if (!installed.ok()) return installed.error();
      chosen = std::move(installed).value();
      first_use = true;
    } else {
      return stored.error();
    }
  }

  Result<ProgramPaths> paths = verify(ctx, *product, *chosen);
  if (!paths.ok()) return paths.error();
  // A program older than the arguments the runtimes pass need is not handed out.
  if (!supportedVersion(*product, chosen->State.Current)) return ErrClientUnsupported;
  if (first_use) {
    // Written only after the digests and the version passed. Later calls keep this choice even
    // when the manager installs another version, until a refresh is committed.
    if (Error err = writeSelection(*product, selection{*chosen, record{}})) return err;
  }
  cache(*product, *chosen);
  return ResolvedProgram{paths->at(name), chosen->State.Current};
}

Result<std::string> RuntimeAdapter::Version(const base::Context& ctx, const std::string& name) {
  Result<ResolvedProgram> program = Resolve(ctx, name);
  if (!program.ok()) return program.error();
  return program->Version;
}

// Neither hashes nor waits for `mu_`, so a long Resolve does not hold it up. An unknown name or an
// unreadable selection gives an empty string.
std::string RuntimeAdapter::SelectedVersion(const std::string& name) const {
  Result<std::string> product = productOf(name);
  if (!product.ok()) return "";
  {
    base::MutexLock lock(cache_mu_);
    if (auto it = selected_.find(*product); it != selected_.end()) return it->second.State.Current;
  }
  // Selection files are replaced by renames, so this read sees a whole one without `mu_`.
  Result<selection> stored = readSelection(*product);
  if (!stored.ok()) return "";
  return stored->Current.State.Current;
}

Result<Refresh> RuntimeAdapter::PrepareRefresh(const base::Context& ctx, const std::string& product) {
  if (Error err = validProduct(product)) return err;
  auto p = std::make_shared<prepared>(prepared{ctx, product, record{}, std::nullopt});
  {
    base::MutexLock lock(mu_);
    Result<record> installed = readRecord(root_, product);
    if (!installed.ok()) return installed.error();
    if (Result<ProgramPaths> paths = verify(ctx, product, *installed); !paths.ok()) return paths.error();
    p->next = std::move(installed).value();

    Result<selection> stored = readSelection(product);
    if (stored.ok()) {
      // Directories are compared, not versions, so the same version in a new directory still
      // counts as a switch.
      if (stored->Current.CurrentDir == p->next.CurrentDir) return ErrSelectionCurrent;
      p->old = std::move(stored).value();
    } else if (!base::IsNotExist(stored.error())) {
      return stored.error();
    }
  }
  // Both closures hold `this` and the shared state, so the adapter must outlive the Refresh.
  return Refresh{
      [this, p] { return commit(*p); },
      [this, p] { return rollback(*p); },
  };
}

Error RuntimeAdapter::commit(const prepared& p) {
  base::MutexLock lock(mu_);
  if (Error err = p.ctx.Err()) return err;
  // Verified again because `mu_` was released after the preparation and the files may have changed
  // since.
  if (Result<ProgramPaths> paths = verify(p.ctx, p.product, p.next); !paths.ok()) return paths.error();
  selection next{p.next, record{}};
  // One step of history is kept: the old Current becomes Previous, and the older Previous is
  // dropped.
  if (p.old) next.Previous = p.old->Current;
  // File before cache: if the write fails, the cached record stays as it was.
  if (Error err = writeSelection(p.product, next)) return err;
  cache(p.product, next.Current);
  return base::OK();
}

Error RuntimeAdapter::rollback(const prepared& p) {
  base::MutexLock lock(mu_);
  if (!p.old) {
    // There was no selection: the next Resolve adopts the manager's version again.
    if (::unlink(selectionPath(p.product).c_str()) != 0 && errno != ENOENT) {
      return base::SysError("remove " + selectionPath(p.product), errno);
    }
    {
      base::MutexLock cache_lock(cache_mu_);
      selected_.erase(p.product);
    }
    return base::SyncDir(root_);
  }
  // The prepared context may have ended by now, and that must not stop the return to the old
  // selection.
  const base::Context background = base::Context::Background();
  if (Result<ProgramPaths> paths = verify(background, p.product, p.old->Current); !paths.ok()) return paths.error();
  if (Error err = writeSelection(p.product, *p.old)) return err;
  cache(p.product, p.old->Current);
  return base::OK();
}

}  // namespace binaries
