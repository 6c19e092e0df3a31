// The requests and answers the stand-in `netbird` CLI and its daemon exchange on the daemon's
// unix control socket (HTTP/1.1, JSON bodies), and the texts both sides share. Plain values;
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "standins/kit/control.h"

namespace netbird_standin {

using standin_kit::ErrorReply;

namespace json = base::json;

inline constexpr const char* kDefaultManagementURL = "https://api.netbird.io:443";
inline constexpr const char* kDefaultLoginURL = "https://login.netbird.io/activate?user_code=PGMX-CJCT";
inline constexpr const char* kCodePhrase = "and enter the code PGMX-CJCT to authenticate.";
inline constexpr const char* kDefaultDenial =
    "Error: login failed: rpc error: code = PermissionDenied desc = user denied";
inline constexpr const char* kKeyRefused =
    "Error: login failed: rpc error: code = PermissionDenied desc = invalid setup key";

// POST /up: log in with a setup key, or start (or skip) an interactive login.
struct UpRequest {
  std::string ManagementURL;
  std::string Hostname;
  std::optional<std::string> SetupKey;  // null for an interactive login
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("managementURL", self.ManagementURL, json::kAlways);
    field("hostname", self.Hostname, json::kAlways);
    field("setupKey", self.SetupKey, json::kAlways);
  }
};

// The answer to POST /up.
struct UpReply {
  std::string Result;  // "connected", "already" or "login"
  uint64_t Login = 0;  // with "login": the login to poll at GET /login/<id>
  std::string URL;
  bool CodePhrase = false;  // the URL leaves out the code: the CLI names it
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("result", self.Result, json::kAlways);
    field("login", self.Login, json::kAlways);
    field("url", self.URL, json::kAlways);
    field("codePhrase", self.CodePhrase, json::kAlways);
  }
};

// GET /login/<id>: how an interactive login stands.
struct LoginState {
  std::string State;               // "pending", "completed", "denied", or "ended" (replaced by another login)
  std::vector<std::string> Lines;  // with "denied": what the CLI prints
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("state", self.State, json::kAlways);
    field("lines", self.Lines, json::kAlways);
  }
};

// The code of a refused setup key.
inline constexpr const char* kCodeBadKey = "bad-key";

}  // namespace netbird_standin
