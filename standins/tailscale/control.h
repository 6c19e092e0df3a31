// The requests and answers the stand-in `tailscale` CLI and `tailscaled` daemon exchange on the
// daemon's unix control socket (HTTP/1.1, JSON bodies), and the texts both sides share. Plain
// values; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "standins/kit/control.h"

namespace tailscale_standin {

using standin_kit::ErrorReply;

namespace json = base::json;

inline constexpr const char* kDefaultLoginServer = "https://controlplane.tailscale.com";

// True for no login server at all or the default one (a trailing slash aside).
bool IsDefaultLoginServer(const std::string& server);

// POST /up: start a login (or keep the current one).
struct UpRequest {
  std::optional<std::string> LoginServer;  // null when --login-server= was not given
  std::string Hostname;
  std::string AuthKey;  // empty for an interactive login
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("loginServer", self.LoginServer, json::kAlways);
    field("hostname", self.Hostname, json::kAlways);
    field("authKey", self.AuthKey, json::kAlways);
  }
};

// POST /serve: one foreground entry of `serve` or `funnel`.
struct ServeRequest {
  bool Funnel = false;
  bool HTTPS = false;  // --https= (TLS terminated by the node) rather than --http=
  int Port = 0;        // the public port
  std::string Target;  // "http://127.0.0.1:5000" or "https+insecure://127.0.0.1:5001"
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("funnel", self.Funnel, json::kAlways);
    field("https", self.HTTPS, json::kAlways);
    field("port", self.Port, json::kAlways);
    field("target", self.Target, json::kAlways);
  }
};

// The answer to POST /serve, and the body of POST /unserve.
struct ServeID {
  std::string ID;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("id", self.ID, json::kAlways);
  }
};

// The code of a refused `up` that left out a non-default login server; its message is that server.
inline constexpr const char* kCodeNonDefault = "non-default";

// A serve target: "http://", "https://" or "https+insecure://", then 127.0.0.1 (or localhost)
// and a port, nothing after the port but "/". Over "https://" the backend's certificate is
// verified against the system's authorities and 127.0.0.1, as the real daemon does.
struct Target {
  bool TLS = false;
  bool Verify = false;
  int Port = 0;
};
std::optional<Target> ParseTarget(const std::string& target);

// Indented JSON as Go's encoder writes it ("<", ">" and "&" escaped), without a final newline.
std::string PrettyJSON(const json::OrderedValue& value, char indent_char, int indent);

}  // namespace tailscale_standin
