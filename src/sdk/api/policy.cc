/*
 * Combines the package's policy text with the reserved-route table into the level each route gets.
 * NewServerWithPermissions checks the table's digest, parses the policy, and hands both policy and
 * routes to newServer, which refuses entries for reserved or unregistered methods before it
 * assigns levels. A route that neither source mentions is for administrators only. Bad package
 * input comes back as an error, while a malformed reserved table aborts the process.
 */
#include "sdk/api/policy.h"

#include "base/digest.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

namespace api {

namespace {

const base::Error ErrInvalidPermissions = base::NewError("invalid API permissions JSON");

std::optional<policy> levelWord(const std::string& word) {
  if (word == "public") return policy::public_;
  if (word == "authenticated") return policy::authenticated;
  if (word == "administrators") return policy::administrators;
  return std::nullopt;
}

// Reads the policy as a stream of tokens, so that a repeated member is seen rather than
// silently replaced.
class PermissionsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::map<std::string, policy> methods;
  // key() admits only schema, default and methods, each once, so a size of 3 means that none is
  // missing.
  bool ok() const { return !failed_ && closed_ && seen_.size() == 3; }

  bool null() override { return fail(); }
  bool boolean(bool) override { return fail(); }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t& s) override {
    if (depth_ == 1 && key_ == "default") return s == "administrators" || fail();
    if (depth_ == 2) {
      const auto level = levelWord(s);
      if (!level) return fail();
      methods[method_] = *level;
      return true;
    }
    return fail();
  }
  bool binary(binary_t&) override { return fail(); }
  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 1) return true;
    // Only methods may open an object, and nothing may nest inside it, so depth_ stays at 1 or 2
    // inside an accepted document.
    return (depth_ == 2 && key_ == "methods") || fail();
  }
  bool key(string_t& k) override {
    static const re2::RE2 kName(R"(^[a-z][a-z0-9_]*(\.[a-z][a-z0-9_]*)+$)");
    if (depth_ == 1) {
      if (k != "schema" && k != "default" && k != "methods") return fail();
      // insert reports false for a name already seen, which is how a repeated member is refused.
      if (!seen_.insert(k).second) return fail();
      key_ = k;
      return true;
    }
    // With 1024 methods stored, the next name fails. A repeat is found in methods because the
    // value of the earlier name was stored before this key arrived.
    if (k.size() > 128 || !re2::RE2::FullMatch(k, kName) || methods.count(k) != 0 || methods.size() >= 1024) {
      return fail();
    }
    method_ = k;
    return true;
  }
  bool end_object() override {
    if (--depth_ == 0) closed_ = true;
    return true;
  }
  bool start_array(std::size_t) override { return fail(); }
  bool end_array() override { return fail(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return fail(); }

 private:
  // Integers arrive here as doubles, so 1 and 1.0 are both a valid schema; a number in any other
  // place fails.
  bool number(double v) { return (depth_ == 1 && key_ == "schema" && v == 1.0) || fail(); }
  // Returning false makes sax_parse stop, so `condition || fail()` both records the failure and
  // ends the parse.
  bool fail() {
    failed_ = true;
    return false;
  }
  int depth_ = 0;
  std::string key_, method_;
  std::set<std::string> seen_;
  bool failed_ = false;
  bool closed_ = false;
};

}  // namespace

// The digests are compared as text, so expected must use the same letter case as Sha256Hex.
base::Error checkDigest(const std::string& text, const std::string& expected, const char* mismatch) {
  if (expected.empty() || base::Sha256Hex(text) == expected) return base::OK();
  return base::NewError(mismatch);
}

base::Error checkSDKPolicy() {
  return checkDigest(reservedRoutesText(), reservedRoutesDigest(), "SDK policy does not match package build policy");
}

std::optional<policy> sdkPolicy(const std::string& name) {
  static const json::Value table = [] {
    base::Result<json::Value> v = json::Parse(reservedRoutesText());
    if (!v.ok() || !v->is_object()) {
      std::fputs("invalid SDK policy\n", stderr);
      std::abort();
    }
    return *v;
  }();
  // The table holds groups that map names to level words; the first group containing the name
  // decides.
  for (const auto& group : table) {
    const auto it = group.find(name);
    if (it == group.end()) continue;
    const auto level = it->is_string() ? levelWord(it->get<std::string>()) : std::nullopt;
    // Returning nullopt here would make the name look unreserved and let the package policy set
    // its level, so the process stops instead.
    if (!level) {
      std::fputs("invalid SDK policy\n", stderr);
      std::abort();
    }
    return level;
  }
  return std::nullopt;
}

base::Result<std::map<std::string, policy>> parsePermissions(const std::string& text) {
  if (text.size() > 65536) return ErrInvalidPermissions;
  PermissionsReader reader;
  // strict makes anything but blanks after the closing brace an error.
  const bool parsed = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!parsed || !reader.ok()) return ErrInvalidPermissions;
  return reader.methods;
}

base::Result<Server> newServer(Authenticator* auth, const std::map<std::string, policy>& levels,
                               const std::vector<Route>& routes) {
  if (auth == nullptr) return base::NewError("api.NewServerWithPermissions needs an Authenticator");
  base::Result<std::map<std::string, Route>> registry = buildRegistry(routes);
  if (!registry.ok()) return registry.error();
  // Refuses an entry before any level is set. The reserved check comes first, so such a name gets
  // that message even if no route carries it.
  for (const auto& [name, level] : levels) {
    if (sdkPolicy(name)) return base::NewError("App policy cannot override SDK route: " + name);
    if (registry->count(name) == 0) return base::NewError("permission configured for unregistered API method: " + name);
  }
  for (auto& [name, route] : *registry) {
    const auto it = levels.find(name);
    route.level = it == levels.end() ? policy::administrators : it->second;
    // The loop above let no reserved name through, so this replaces only the administrators
    // default, never a level from the policy.
    if (const auto reserved = sdkPolicy(name)) route.level = *reserved;
  }
  Server server(auth, std::move(*registry));
  server.SetMaxRequestBytes(1048576);
  return server;
}

base::Result<Server> NewServerWithPermissions(Authenticator* auth, const std::string& policyText,
                                              const std::vector<Route>& routes) {
  if (base::Error err = checkSDKPolicy()) return err;
  base::Result<std::map<std::string, policy>> levels = parsePermissions(policyText);
  if (!levels.ok()) return levels.error();
  return newServer(auth, *levels, routes);
}

}  // namespace api
