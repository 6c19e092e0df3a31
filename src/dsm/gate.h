// The app's entry mode over an authenticator: "admin-only" admits administrators alone;
// "app-privilege" also admits accounts DSM's application privileges allow, asking DSM through
// the privilege bridge and remembering each answer for 30 s in "entry-cache.json", which
// several app processes share (whole-file replacement; a lost update costs one more question).
// An EntryGate holds only its settings; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "sdk/api/api.h"

namespace dsm {

struct cachedDecision {
  bool allowed = false;
  int64_t at = 0;  // Unix seconds
};
using decisionCache = std::map<std::string, cachedDecision>;

class EntryGate final : public api::Authenticator {
 public:
  using AllowedFunc = std::function<base::Result<bool>(const base::Context&, const std::string& user,
                                                       const std::string& app, const std::string& address)>;

  EntryGate(std::shared_ptr<api::Authenticator> next, std::string mode, std::string app, std::string dir);

  const base::Clock* now = nullptr;  // the system clock when null
  AllowedFunc allowed;               // AppPrivilege when empty

  base::Result<api::Identity> Authenticate(const api::Request& request) override;

  // Whether `user` may enter from `address`: a counting cached answer, else DSM's (cached).
  base::Result<bool> decide(const base::Context& ctx, const std::string& user, const std::string& address) const;
  // The cache file; an error when it is missing, not a regular file, too large or not a cache.
  base::Result<decisionCache> readCache() const;
  // Keeps the 256 newest entries that count at Unix second `at` and replaces the file;
  // failures are ignored.
  void writeCache(const decisionCache& cache, int64_t at) const;

 private:
  const std::shared_ptr<api::Authenticator> next_;
  const std::string mode_, app_, dir_;
};

// The gate of `mode` over `next` for package `package_id` with data in `data_dir`; with an
// empty mode, `next` itself. Errors: no authenticator, an unknown mode, a bad package ID.
base::Result<std::shared_ptr<api::Authenticator>> NewEntryGate(std::shared_ptr<api::Authenticator> next,
                                                               const std::string& mode, const std::string& package_id,
                                                               const std::string& data_dir);

}  // namespace dsm
