/*
 * Stateless helpers that compare a login server with the default, parse a loopback proxy target,
 * and print indented JSON with HTML characters escaped.
 */
#include "standins/tailscale/control.h"

#include <charconv>

namespace tailscale_standin {

bool IsDefaultLoginServer(const std::string& server) {
  std::string s = server;
  while (!s.empty() && s.back() == '/') s.pop_back();
  // Slashes are stripped from the argument alone, so the constant must not end in one. An empty
  // server counts as the default.
  return s.empty() || s == kDefaultLoginServer;
}

std::optional<Target> ParseTarget(const std::string& target) {
  Target out;
  std::string rest;
  static const struct {
    const char* prefix;
    bool tls, verify;
  } kSchemes[] = {{"http://", false, false}, {"https://", true, true}, {"https+insecure://", true, false}};
  for (const auto& scheme : kSchemes) {
    if (target.rfind(scheme.prefix, 0) == 0) {
      out.TLS = scheme.tls;
      out.Verify = scheme.verify;
      rest = target.substr(std::string(scheme.prefix).size());
    }
  }
  if (rest.empty()) return std::nullopt;
  if (rest.back() == '/') rest.pop_back();
  for (const std::string host : {"127.0.0.1:", "localhost:"}) {
    if (rest.rfind(host, 0) != 0) continue;
    const std::string port = rest.substr(host.size());
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.Port);
    if (ec != std::errc() || end != port.data() + port.size() || out.Port < 1 || out.Port > 65535) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string PrettyJSON(const json::OrderedValue& value, char indent_char, int indent) {
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw.
  const std::string raw = value.dump(indent, indent_char, false, nlohmann::detail::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // These characters can only stand inside strings, so escaping them here is safe.
  for (const char c : raw) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tailscale_standin
