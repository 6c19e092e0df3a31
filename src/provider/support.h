// Small shared pieces of the provider package: the consecutive-failure counter of status
// reads, the two clean-up helpers and the package's regular expressions (compiled once).
// readFailures belongs to one runtime and is used under its lock; the rest is thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "connector/records.h"

namespace provider {

// Counts consecutive failed status reads of a provider's client program.
class readFailures {
 public:
  explicit readFailures(const base::Clock* now = nullptr) : now_(now) {}
  // Whether to give up on the program after this failed read: at once when its daemon has
  // exited, otherwise after five or more failures spanning at least two minutes.
  bool failed(const base::Error& err);
  void reset() { count_ = 0; }

 private:
  int count_ = 0;
  base::Time since_;
  const base::Clock* now_;
};

// Runs every step at once and returns their errors joined in step order.
base::Error concurrently(const std::vector<std::function<base::Error()>>& steps);

// Calls `stop`, and once more 500 ms (`pause`) after a failure, logging each failed attempt
// as "<name>: stop attempt <n> failed: <error>". Returns the last error.
base::Error retryStop(const std::string& name, const std::function<base::Error()>& stop,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(500));

// How long a Forget or a revocation waits for a provider to log the device out.
inline constexpr std::chrono::milliseconds kSignOutLimit{15000};

// The remote step of a Forget: `sign_out` (a logout, a removal from a management server) runs
// within `limit` of `ctx`. Success adds "this NAS from <where>" to `forgot`'s Removed; a
// failure or no answer in time names `where` and why in its ListedElsewhere, and is logged.
void signOut(const base::Context& ctx, const std::string& where,
             const std::function<base::Error(const base::Context&)>& sign_out, connector::Forgot& forgot,
             std::chrono::milliseconds limit = kSignOutLimit);

// Removes `paths` (files or directory trees; a missing one is fine); the first failure.
base::Error removePaths(const std::vector<std::string>& paths);

// The package's patterns.
struct Patterns {
  re2::RE2 netbirdLoginURL;     // https://login.netbird.io/activate?user_code=ABCD-EFGH, code captured
  re2::RE2 netbirdUserCode;     // ABCD-EFGH
  re2::RE2 netbirdLoginPrompt;  // "<url> and enter the code <code> to authenticate."
  re2::RE2 hostName;            // lower-case host name, one label or more
  re2::RE2 domainName;          // lower-case domain name, two labels or more
  re2::RE2 encodedControl;      // a percent-encoded control character
  re2::RE2 tailscaleLoginURL;   // https://login.tailscale.com/a/<id>
};
const Patterns& patterns();

}  // namespace provider
