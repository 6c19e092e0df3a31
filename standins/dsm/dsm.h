// A stand-in for the parts of Synology DSM the system relies on, for development and tests:
// DSM's web-server settings file, its session CGI and its web API ("/webapi/query.cgi",
// "/webapi/entry.cgi"), answering as the platform contract says. Nothing here is DSM's own.
// The configuration is a plain value; the handler is safe to serve from many threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "httpd/server.h"

namespace dsm_standin {

namespace json = base::json;

// One signed-in DSM session: the "id" cookie, its token and the account it belongs to; with a
// password, the login CGI's sign-in form hands out its cookie to whoever gives the account and
// that password.
struct Session {
  std::string ID;
  std::string Token;
  std::string Account;
  std::string Password = "";  // empty: no sign-in leads to this session
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("id", self.ID, json::kAlways);
    field("token", self.Token, json::kAlways);
    field("account", self.Account, json::kAlways);
    field("password", self.Password, json::kOmitEmpty);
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

// What DSM's "/webman/login.cgi" is given by the web server.
struct LoginRequest {
  std::string Method;       // REQUEST_METHOD
  std::string Cookie;       // HTTP_COOKIE
  std::string ContentType;  // CONTENT_TYPE
  std::string Body;
};

// A CGI program's answer: the status line's code and text, header fields in order, the body.
struct CGIAnswer {
  int Status = 200;
  std::string Reason = "OK";
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // The answer as the program prints it: "Status: ..." and the fields, a blank line, the body.
  std::string Encode() const;
};

// Where a successful sign-in leads (the package's page) and where a failed one goes back to.
inline constexpr const char* kPagePath = "/webman/3rdparty/Corvane/index.html";
inline constexpr const char* kSignInPath = "/webman/signin.html";

// The login CGI: for the session named by the "id" cookie, its token as DSM hands it to a page
// ({"SynoToken":...}), or error 119 without one. A form POST of "account" and "passwd" is a
// sign-in instead: a session with that account and password gets its cookie set and a redirect
// to the page; anything else a redirect back to the sign-in page with "?failed=1".
CGIAnswer Login(const Config& config, const LoginRequest& request);

// DSM's web-server settings file as DSM 7.2 writes it.
std::string SettingsFile(int http, int https);

// Answers "/webapi/query.cgi" (SYNO.API.Info query of SYNO.API.Auth) and "/webapi/entry.cgi"
// (SYNO.Core.Web.DSM.External get, for a signed-in session) in DSM's envelope.
httpd::Handler WebAPI(Config config);

}  // namespace dsm_standin
