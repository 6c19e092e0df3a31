/*
 * Answers a token check, a login and a small web API from one list of configured sessions.
 * LoadConfig fills that list from a JSON file, and nothing here changes it afterwards. The token
 * check and the login's token answer find the caller by the "id" cookie, and the web API runs the
 * token check before it gives out the host's name and ports. Refusals that carry an error code
 * travel with status 200, so a client has to read the body to notice them.
 */
#include "standins/dsm/dsm.h"

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "base/digest.h"
#include "base/strings.h"

namespace dsm_standin {

namespace http = httpd::http;

base::Result<Config> LoadConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::NewError("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  Config c;
  if (base::Error err = json::Decode(ss.str(), c, json::Mode::kStrict)) return err;
  return c;
}

namespace {

// Serves cookies (';') and query strings ('&'). Values stay escaped as they arrived, and the first
// of a repeated name wins because emplace leaves an existing key alone.
std::map<std::string, std::string> splitPairs(std::string_view text, char sep) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // With "a=1" the only part ends at 3 and pos becomes 4, which stops the loop.
  while (pos <= text.size()) {
    size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos) out.emplace(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
    pos = end + 1;
  }
  return out;
}

httpd::Reply Envelope(const json::OrderedValue& body) {
  httpd::Reply reply;
  reply.response.result(http::status::ok);
  reply.response.set(http::field::content_type, "application/json; charset=utf-8");
  reply.response.body() = json::Dump(body);
  return reply;
}

httpd::Reply Failure(int code) {
  json::OrderedValue body = json::OrderedValue::object();
  body["error"] = {{"code", code}};
  body["success"] = false;
  return Envelope(body);
}

}  // namespace

namespace {

// The session the "id" cookie in `cookie` names; null when there is none.
const Session* sessionOf(const Config& config, const std::string& cookie) {
  const auto cookies = splitPairs(cookie, ';');
  const auto id = cookies.find("id");
  if (id == cookies.end()) return nullptr;
  for (const Session& s : config.Sessions) {
    // Points into config.Sessions, so it is valid only while that config lives unchanged.
    if (s.ID == id->second) return &s;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> Account(const Config& config, const std::string& cookie, const std::string& token) {
  const Session* s = sessionOf(config, cookie);
  // Without the empty-token test, a session configured with an empty token would match a request
  // that sends none.
  if (s == nullptr || token.empty() || s->Token != token) return std::nullopt;
  return s->Account;
}

namespace {

// Equal passwords, in a time that tells nothing of where they differ: digests of one length
// compared byte by byte to the end.
bool samePassword(std::string_view given, std::string_view stored) {
  const std::string a = base::Sha256Hex(given);
  const std::string b = base::Sha256Hex(stored);
  unsigned char diff = 0;
  // The length of a bounds both strings, since a SHA-256 digest in hex has 64 digits. |= never
  // clears a bit, so one mismatch anywhere keeps diff nonzero.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

CGIAnswer redirect(std::string location) {
  CGIAnswer a;
  // 303 makes the browser fetch the target with GET instead of posting the password again.
  a.Status = 303;
  a.Reason = "See Other";
  a.Headers = {{"Location", std::move(location)}, {"Cache-Control", "no-store"}};
  return a;
}

CGIAnswer tokenAnswer(const Config& config, const std::string& cookie) {
  CGIAnswer a;
  a.Headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  const Session* s = sessionOf(config, cookie);
  if (s == nullptr) {
    a.Body = R"({"success":false,"error":{"code":119}})";
    return a;
  }
  json::OrderedValue body = json::OrderedValue::object();
  body["SynoToken"] = s->Token;
  body["result"] = "success";
  body["success"] = true;
  a.Body = json::Dump(body);
  return a;
}

bool isForm(std::string_view content_type) {
  // Parameters are cut off first, so "; charset=UTF-8" after the type does not matter; without a
  // ';' the whole text is kept.
  std::string type = base::TrimSpace(content_type.substr(0, content_type.find(';')));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "application/x-www-form-urlencoded";
}

}  // namespace

std::string CGIAnswer::Encode() const {
  std::string out = fmt::format("Status: {} {}\r\n", Status, Reason);
  for (const auto& [name, value] : Headers) out += name + ": " + value + "\r\n";
  return out + "\r\n" + Body;
}

CGIAnswer Login(const Config& config, const LoginRequest& request) {
  if (request.Method != "POST" || !isForm(request.ContentType)) return tokenAnswer(config, request.Cookie);
  std::vector<std::pair<std::string, std::string>> form;
  const bool well_formed = base::ParseQuery(request.Body, form);
  // Null means the field is absent, which differs from present but empty. The pointer leads into
  // form, which must not change while it is used.
  const auto field = [&form](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : form) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  const std::string* account = field("account");
  const std::string* password = field("passwd");
  // A form without either field asks for the token, as a page's POST does.
  if (well_formed && account == nullptr && password == nullptr) return tokenAnswer(config, request.Cookie);
  if (well_formed && account != nullptr && password != nullptr) {
    for (const Session& s : config.Sessions) {
      // Several sessions may share an account, so a mismatch moves on to the next one. A stored
      // empty password is skipped before comparing, or an empty "passwd" would open that session.
      if (s.Password.empty() || s.Account != *account || !samePassword(*password, s.Password)) continue;
      CGIAnswer a = redirect(kPagePath);
      a.Headers.emplace_back("Set-Cookie", "id=" + s.ID + "; Path=/; HttpOnly; SameSite=Strict");
      return a;
    }
  }
  return redirect(std::string(kSignInPath) + "?failed=1#failed");
}

std::string SettingsFile(int http, int https) {
  // Doubled braces are fmt's escape for a literal one; only the two single pairs take the ports.
  return fmt::format(R"({{"mainApp":"DSM","version":1,"port":{},"ssl":{{"port":{}}},"directAccess":false}})", http, https);
}

httpd::Handler WebAPI(Config config) {
  // The handler owns its config and only reads it, so concurrent calls need no lock.
  return [config = std::move(config)](httpd::Request& req) -> httpd::Reply {
    if (req.header.method() != http::verb::get) return Failure(101);
    const std::string_view target = req.header.target();
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    // Splitting comes before unescaping, so a "%26" inside a value does not start a new pair.
    const auto query = splitPairs(q == std::string_view::npos ? "" : target.substr(q + 1), '&');
    // Query values arrive URL-encoded, as browsers and clients send them.
    auto arg = [&query](const char* key) {
      const auto it = query.find(key);
      return it == query.end() ? std::string() : base::QueryUnescape(it->second).value_or("");
    };
    if (path == "/webapi/query.cgi") {
      if (arg("api") != "SYNO.API.Info" || arg("method") != "query" || arg("version") != "1") return Failure(102);
      json::OrderedValue body = json::OrderedValue::object();
      body["data"]["SYNO.API.Auth"] = {{"maxVersion", 7}, {"minVersion", 1}, {"path", "entry.cgi"}};
      body["success"] = true;
      return Envelope(body);
    }
    if (path == "/webapi/entry.cgi") {
      if (arg("api") != "SYNO.Core.Web.DSM.External") return Failure(102);
      if (arg("method") != "get" || arg("version") != "1") return Failure(103);
      const std::string cookie(req.header[http::field::cookie]);
      const std::string token(req.header["X-SYNO-TOKEN"]);
      // Cookie, header and query must all agree. Account refuses an empty token, so leaving out
      // both header and parameter does not pass as a match.
      if (!Account(config, cookie, token) || arg("SynoToken") != token) return Failure(119);
      json::OrderedValue body = json::OrderedValue::object();
      body["data"]["hostname"] = config.Hostname;
      // An unset port stays in the answer as null instead of dropping its key.
      body["data"]["http_port"] = config.HTTPPort ? json::OrderedValue(*config.HTTPPort) : json::OrderedValue();
      body["data"]["https_port"] = config.HTTPSPort ? json::OrderedValue(*config.HTTPSPort) : json::OrderedValue();
      body["success"] = true;
      return Envelope(body);
    }
    return httpd::PlainText(http::status::not_found, "404 page not found");
  };
}

}  // namespace dsm_standin
