// Who is calling the app: DSM's own session CGI turns the request's session cookie and token
// into the signed-in account, and the admin bridge asks DSM's SDK whether that account is an
// administrator; the privilege bridge asks whether DSM's application privileges let an account
// use the app. An Authenticator holds only its settings; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sdk/api/api.h"

namespace dsm {

inline constexpr const char* kSessionCGI = "/usr/syno/synoman/webman/modules/authenticate.cgi";

class Authenticator final : public api::Authenticator {
 public:
  using RunFunc = std::function<base::Result<std::string>(const base::Context&, const std::string& path,
                                                          const std::vector<std::string>& env)>;
  using AdminFunc = std::function<base::Result<bool>(const base::Context&, const std::string& user)>;

  std::chrono::milliseconds Timeout{10000};  // one whole authentication
  std::string Program = kSessionCGI;         // DSM's session CGI
  RunFunc run;                               // runCGI when empty
  AdminFunc isAdministrator;                 // IsAdministrator when empty

  // ErrNoSession without a cookie (nothing is started), for a program that ended unsuccessfully
  // by itself, or for output that is no account name; "run <program>: <cause>" when DSM did not
  // answer (no program, too much output, no answer in time).
  base::Result<api::Identity> Authenticate(const api::Request& request) override;
};

// The environment of DSM's session CGI: exactly the method, cookie, token, query and address.
std::vector<std::string> sessionEnv(const api::Request& request, const std::string& cookie);

// Runs DSM's session CGI with no arguments and exactly `env`; at most 1,026 bytes of output.
base::Result<std::string> runCGI(const base::Context& ctx, const std::string& path, const std::vector<std::string>& env);

// An account name as DSM gives it: 1 to 1,024 bytes of UTF-8 without surrounding white space,
// "<", ">", "/" or control characters.
bool validPrincipal(std::string_view text);

// Through the admin bridge, within 3 s: "invalid DSM principal" for a bad name (nothing runs),
// ErrAdministratorUnverified for any other answer than "1\n" or "0\n" or any failure.
base::Result<bool> IsAdministrator(const base::Context& ctx, const std::string& user);

// Through the privilege bridge, within 3 s, once the user, the app id (two to eight dotted
// alphanumeric segments, at most 128 bytes) and the client address (canonical IPv4 or IPv6 text
// without a zone) are acceptable; ErrAppPrivilegeUnverified otherwise.
base::Result<bool> AppPrivilege(const base::Context& ctx, const std::string& user, const std::string& app,
                                const std::string& address);

}  // namespace dsm
