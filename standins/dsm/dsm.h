// A stand-in for the parts of Synology DSM the system relies on, for development and tests:
// DSM's web-server settings file, its session CGI and its web API ("/webapi/query.cgi",
// "/webapi/entry.cgi"), answering as the platform contract says. Nothing here is DSM's own.
// The configuration is a plain value; the handler is safe to serve from many threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "httpd/server.h"

namespace dsm_standin {

namespace json = base::json;

// One signed-in DSM session: the "id" cookie, its token and the account it belongs to.
struct Session {
  std::string ID;
  std::string Token;
  std::string Account;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("id", self.ID, json::kAlways);
    field("token", self.Token, json::kAlways);
    field("account", self.Account, json::kAlways);
  }
};

// What the session CGI answers instead of looking at the sessions, for tests of odd answers.
struct CGIScript {
  std::string Output;    // printed exactly as it is
  int ExitStatus = 0;
  bool Hang = false;     // never ends (after printing)
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("output", self.Output, json::kAlways);
    field("exitStatus", self.ExitStatus, json::kAlways);
    field("hang", self.Hang, json::kAlways);
  }
};

struct Config {
  std::string Hostname = "nas";
  std::optional<int> HTTPPort = 5000;
  std::optional<int> HTTPSPort = 5001;
  std::vector<Session> Sessions;
  std::optional<CGIScript> Script;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("hostname", self.Hostname, json::kAlways);
    field("httpPort", self.HTTPPort, json::kAlways);
    field("httpsPort", self.HTTPSPort, json::kAlways);
    field("sessions", self.Sessions, json::kAlways);
    field("script", self.Script, json::kOmitEmpty);
  }
};

base::Result<Config> LoadConfig(const std::string& path);

// The account of the session named by the "id" cookie in `cookie`, when `token` is its token.
std::optional<std::string> Account(const Config& config, const std::string& cookie, const std::string& token);

// DSM's web-server settings file as DSM 7.2 writes it.
std::string SettingsFile(int http, int https);

// Answers "/webapi/query.cgi" (SYNO.API.Info query of SYNO.API.Auth) and "/webapi/entry.cgi"
// (SYNO.Core.Web.DSM.External get, for a signed-in session) in DSM's envelope.
httpd::Handler WebAPI(Config config);

}  // namespace dsm_standin
