/*
 * Narrows an inner authenticator's result by the entry mode. Authenticate lets the inner
 * authenticator identify the caller, settles failures and administrators at once, and otherwise
 * hands user and client address to decide. That method looks in the cache file, asks DSM when no
 * entry counts, and writes the answer back. No decision is held in memory, so each call reads the
 * file afresh and processes sharing the directory see one another's answers.
 */
#include "dsm/gate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <vector>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/strings.h"
#include "dsm/auth.h"
#include "dsm/errors.h"

namespace dsm {

using base::Error;
using base::Result;
using Json = nlohmann::json;

namespace {

constexpr int64_t kFreshSeconds = 30;
constexpr size_t kMaxEntries = 256;
// A cache of 256 entries is about 26 KB; anything far larger is not one.
constexpr size_t kCacheLimit = 256 * 1024;

// An entry stamped 100 counts from second 100 through 129 and has expired at 130. One stamped
// later than now is rejected, so a clock set back cannot stretch an answer's life.
bool counts(const cachedDecision& d, int64_t now) { return d.at <= now && now - d.at < kFreshSeconds; }

// The zero bytes keep neighbouring fields apart: without them "ab" + "c" and "a" + "bc" would
// share one key.
std::string cacheKey(const std::string& user, const std::string& app, const std::string& address) {
  return base::Sha256Hex(user + std::string(1, '\0') + app + std::string(1, '\0') + address);
}

}  // namespace

EntryGate::EntryGate(std::shared_ptr<api::Authenticator> next, std::string mode, std::string app, std::string dir)
    : next_(std::move(next)), mode_(std::move(mode)), app_(std::move(app)), dir_(std::move(dir)) {}

Result<api::Identity> EntryGate::Authenticate(const api::Request& request) {
  Result<api::Identity> who = next_->Authenticate(request);
  // Failures and administrators leave here, before the client address is needed or the cache is
  // touched.
  if (!who.ok() || who->Admin) return who;
  if (mode_ == "admin-only") return ErrAdministratorRequired;
  Result<std::string> address = api::ClientAddress(request);
  if (!address.ok()) return address.error();
  Result<bool> allowed_in = decide(request.ctx, who->User, *address);
  if (!allowed_in.ok()) return allowed_in.error();
  if (!*allowed_in) return ErrAppPrivilegeDenied;
  return who;
}

Result<bool> EntryGate::decide(const base::Context& ctx, const std::string& user, const std::string& address) const {
  const std::string key = cacheKey(user, app_, address);
  // One reading of the clock serves the lookup, the new entry's stamp and the pruning, so an
  // answer's 30 seconds include the time spent asking.
  const int64_t at = (now != nullptr ? *now : base::SystemClock()).Now().UnixSeconds();
  Result<decisionCache> read = readCache();
  // Any read error means an empty cache: a missing or damaged file costs a question and is then
  // replaced.
  decisionCache cache = read.ok() ? std::move(*read) : decisionCache{};
  if (const auto it = cache.find(key); it != cache.end() && counts(it->second, at)) return it->second.allowed;
  Result<bool> answer = allowed ? allowed(ctx, user, app_, address) : AppPrivilege(ctx, user, app_, address);
  // Returning before the store keeps a failed question out of the cache, so the next request asks
  // again.
  if (!answer.ok()) return answer.error();
  cache[key] = cachedDecision{*answer, at};
  writeCache(cache, at);
  return *answer;
}

Result<decisionCache> EntryGate::readCache() const {
  const std::string path = base::JoinPath(dir_, "entry-cache.json");
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO without a writer. The type check then looks at the opened descriptor,
  // not at the path again.
  Result<base::UniqueFd> fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::NewError("entry cache is not a regular file");
  Result<std::string> data = base::ReadLimited(fd->Get(), kCacheLimit);
  if (!data.ok()) return data.error();
  // With exceptions off, a syntax error yields a discarded value, which is not an object either,
  // so the next test covers both cases.
  const Json doc = Json::parse(*data, nullptr, false);
  if (!doc.is_object()) return base::NewError("entry cache is not an object");
  decisionCache cache;
  for (const auto& [key, value] : doc.items()) {
    // The contains tests must precede the indexing, since a const JSON object may not be indexed
    // by an absent key. One bad entry rejects the whole file.
    if (!value.is_object() || !value.contains("allowed") || !value["allowed"].is_boolean() || !value.contains("at") ||
        !value["at"].is_number_integer()) {
      return base::NewError("entry cache holds a malformed entry");
    }
    cache[key] = cachedDecision{value["allowed"].get<bool>(), value["at"].get<int64_t>()};
  }
  return cache;
}

void EntryGate::writeCache(const decisionCache& cache, int64_t at) const {
  std::vector<std::pair<std::string, cachedDecision>> kept;
  for (const auto& entry : cache) {
    if (counts(entry.second, at)) kept.push_back(entry);
  }
  // Newest first, so that the resize cuts off the oldest entries; ties stay in key order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second.at > b.second.at; });
  if (kept.size() > kMaxEntries) kept.resize(kMaxEntries);
  Json doc = Json::object();
  for (const auto& entry : kept) doc[entry.first] = {{"allowed", entry.second.allowed}, {"at", entry.second.at}};
  if (base::MakePrivateDir(dir_)) return;
  // A failed write only costs the next request one more question.
  (void)base::ReplaceFile(base::JoinPath(dir_, "entry-cache.json"), doc.dump(), "entry-cache.json.");
}

Result<std::shared_ptr<api::Authenticator>> NewEntryGate(std::shared_ptr<api::Authenticator> next,
                                                         const std::string& mode, const std::string& package_id,
                                                         const std::string& data_dir) {
  if (!next) return base::NewError("entry gate needs an authenticator");
  // With no mode the package ID goes unchecked.
  if (mode.empty()) return next;
  if (mode != "admin-only" && mode != "app-privilege") return base::NewError("unknown entry mode " + base::Quote(mode));
  // One letter and then 1 to 63 letters or digits, so 2 to 64 characters in all.
  static const re2::RE2 kPackageID("^[A-Za-z][A-Za-z0-9]{1,63}$");
  if (!re2::RE2::FullMatch(package_id, kPackageID)) return base::NewError("invalid package ID " + base::Quote(package_id));
  return std::shared_ptr<api::Authenticator>(std::make_shared<EntryGate>(
      std::move(next), mode, "SYNO.SDS." + package_id + ".Instance", base::JoinPath(data_dir, "entry")));
}

}  // namespace dsm
