// The runtime side of the installed programs: which version each product's runtimes use (the
// selection "<product>-selected.json" beside the install manager's state), switched only by a
// prepared refresh and undone by its rollback, and every program path proven by its SHA-256
// before it is handed out. Safe from any thread; status reads never wait for a hash.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "binaries/manager.h"
#include "binaries/source.h"

namespace binaries {

extern const base::Error ErrVerifiedUnavailable;  // "verified binary unavailable"
extern const base::Error ErrInvalidSelection;     // "invalid binary selection"
extern const base::Error ErrSelectionCurrent;     // "binary selection already current"

// The most a selection file may hold.
inline constexpr size_t kSelectionFileLimit = 32768;


// The content of "<product>-selected.json": the version the runtimes use, and the one used
// before the last switch (empty before any switch).
struct selection {
  record Current;
  record Previous;

  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("Current", self.Current, json::kRequired);
    field("Previous", self.Previous, json::kRequired);
  }
};

// A verified program of the selected version.
struct ResolvedProgram {
  std::string Path;
  std::string Version;
};

// A prepared switch of a product's selection to the manager's current version. `commit` makes
// the switch, `rollback` undoes it (it has nothing to do with the manager's Rollback). Both
// may be called from any thread while the adapter lives; a failure of either leaves the
// selection that was in force before the call.
struct Refresh {
  std::function<base::Error()> commit;
  std::function<base::Error()> rollback;
};

class RuntimeAdapter {
 public:
  // `root` is the install manager's root directory, which also holds the selection files.
  explicit RuntimeAdapter(std::string root);

  // How program files are hashed; fileDigest unless a test stands in a slower one. Set before
  // the first call.
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> Hash = fileDigest;

  // The program `name` ("tailscale", "tailscaled", "netbird" or "cloudflared") of its
  // product's selected version, hashed against its record on every call. The first use of a
  // product adopts the manager's current version and writes the selection file.
  base::Result<ResolvedProgram> Resolve(const base::Context& ctx, const std::string& name) EXCLUDES(mu_, cache_mu_);
  // The version Resolve hands out for `name`.
  base::Result<std::string> Version(const base::Context& ctx, const std::string& name) EXCLUDES(mu_, cache_mu_);
  // The selected version of the program's product, or empty (unknown name, no selection, or
  // one that does not read). Never hashes and never waits for an operation in progress.
  std::string SelectedVersion(const std::string& name) const EXCLUDES(cache_mu_);
  // Prepares switching `product`'s selection to the manager's current version, which must
  // verify. ErrSelectionCurrent when the selection already uses that version's directory.
  // `ctx` bounds the returned commit as well.
  base::Result<Refresh> PrepareRefresh(const base::Context& ctx, const std::string& product) EXCLUDES(mu_, cache_mu_);

  // The program paths of a record, each proven against its stored digest.
  base::Result<ProgramPaths> verify(const base::Context& ctx, const std::string& product, const record& r) const;
  // The product's selection file, checked; an open failure (also a missing file) is returned
  // as it is, so callers can tell first use apart.
  base::Result<selection> readSelection(const std::string& product) const;

 private:
  struct prepared;

  base::Error writeSelection(const std::string& product, const selection& s) const;
  base::Error commit(const prepared& p) EXCLUDES(mu_, cache_mu_);
  base::Error rollback(const prepared& p) EXCLUDES(mu_, cache_mu_);
  void cache(const std::string& product, const record& r) EXCLUDES(cache_mu_);
  std::string selectionPath(const std::string& product) const;

  const std::string root_;
  // Serialises resolving and switching; held across hashing.
  mutable base::Mutex mu_ ACQUIRED_BEFORE(cache_mu_);
  // Guards only the cache, for short lookups and stores.
  mutable base::Mutex cache_mu_;
  std::map<std::string, record> selected_ GUARDED_BY(cache_mu_);
};

}  // namespace binaries
