// What the NetBird session accepts from the `netbird up` output: the login-output parser with
// its grammar and diagnostics, the login URL rules and the origin check, and the hosts of
// NetBird's own service they compare against. The pure functions are safe from any thread;
// a parser serialises its own writes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace provider {

// NetBird's hosted service.
struct NetBirdCloud {
  std::string LoginHost = "login.netbird.io";         // device login
  std::string APIHost = "api.netbird.io";             // management
  std::string AppHost = "app.netbird.io";             // web app
  std::string Domain = "netbird.io";                  // any host under it is NetBird's
  std::string ManagementURL = "https://api.netbird.io:443";  // the default, with its port
};
const NetBirdCloud& netbirdCloud();

// "NetBird: <code>", matched by code.
base::Error netbirdError(const std::string& code);

// Whether `origin` is an https origin and nothing more (an explicit port 1 to 65535).
bool netbirdOrigin(const std::string& origin);

// The code a line of the client's output names (an older client refusing a flag, a management
// server without single sign-on, an unreachable one, a refused login), or empty.
std::string netbirdDiagnostic(std::string_view line);

struct NetBirdChallenge {
  std::string url;
  std::string code;
};
// The challenge when `url` may be shown: NetBird's own device-login URL (with its user code in
// the query, after a `login_hint` or not; or without a query and with a valid `code`), or a
// self-hosted URL on one of `origins`. "login_url_rejected" or "login_origin_required".
base::Result<NetBirdChallenge> netbirdLoginURL(const std::string& url, const std::string& code,
                                               const std::vector<std::string>& origins,
                                               const NetBirdCloud& cloud = netbirdCloud());

// Takes the output of `netbird up` line by line: the marker "Use this URL to log in:", then the
// challenge; an error class from the lines it recognises. Errors are sticky and call `onError`.
class netbirdLoginParser {
 public:
  netbirdLoginParser(std::vector<std::string> origins, std::function<void(const NetBirdChallenge&)> on_challenge,
                     std::function<void()> on_error, const NetBirdCloud& cloud = netbirdCloud());

  base::Error Write(std::string_view bytes) EXCLUDES(mu_);

  NetBirdChallenge challenge() const EXCLUDES(mu_);
  base::Error err() const EXCLUDES(mu_);
  std::string diagnostic() const EXCLUDES(mu_);

 private:
  base::Error line(std::string text) REQUIRES(mu_);

  const std::vector<std::string> origins_;
  const std::function<void(const NetBirdChallenge&)> on_challenge_;
  const std::function<void()> on_error_;
  const NetBirdCloud cloud_;

  mutable base::Mutex mu_;
  std::string buffer_ GUARDED_BY(mu_);
  size_t count_ GUARDED_BY(mu_) = 0;
  bool marker_ GUARDED_BY(mu_) = false;
  NetBirdChallenge accepted_ GUARDED_BY(mu_);
  base::Error err_ GUARDED_BY(mu_);
  std::string diagnostic_ GUARDED_BY(mu_);
};

}  // namespace provider
