/*
 * Parses a named-tunnel config of one fixed shape rather than general YAML. The text is cut into
 * lines, which must appear in a set order with exact indentation, and each quoted value goes
 * through Unquote. The first line that differs ends the parse with an error giving its number and
 * what was expected. The service address is checked last, once the whole layout has matched.
 */
#include "standins/cloudflared/config.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/strings.h"

namespace cloudflared_standin {

namespace {

// The single-letter escapes and what they stand for.
constexpr std::string_view kEscapes = "abfnrtv\\\"";
// Matches kEscapes position by position; Unquote uses the index found in one to read the other, so
// change both together.
constexpr std::string_view kEscaped = "\a\b\f\n\r\t\v\\\"";

// Expects a code point up to 0x10ffff that is no surrogate, which Unquote checks first. U+20AC
// takes the three-byte branch and becomes e2 82 ac.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The value of `digits` hexadecimal digits at `text`, or nothing.
std::optional<uint32_t> Hex(std::string_view text, size_t digits) {
  // Text beyond `digits` is left for the caller, who removes what was used. Eight digits just fill
  // the 32 bits.
  if (text.size() < digits) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const std::optional<int> d = base::HexDigit(text[i]);
    if (!d) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(*d);
  }
  return value;
}

// "<key>: <quoted value>" with the value unquoted, or nothing.
std::optional<std::string> QuotedValue(std::string_view line, std::string_view key) {
  // Exactly one space may follow the colon; a second would end up in front of the opening quote
  // and make Unquote fail.
  if (!line.starts_with(key) || !line.substr(key.size()).starts_with(": ")) return std::nullopt;
  return Unquote(line.substr(key.size() + 2));
}

bool LoopbackService(std::string_view service) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!service.starts_with(kPrefix)) return false;
  const std::string_view digits = service.substr(kPrefix.size());
  int port = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The number must reach the end of the text, so "8080/" is refused. The first-digit test refuses
  // both "0" and "0808".
  return result.ec == std::errc() && result.ptr == digits.data() + digits.size() && !digits.empty() &&
         digits[0] != '0' && port <= 65535;
}

}  // namespace

std::optional<std::string> Unquote(std::string_view text) {
  // The size test stops a lone quote from serving as both the opening and the closing one.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::string out;
  while (!text.empty()) {
    const char c = text[0];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      text.remove_prefix(1);
      continue;
    }
    // A backslash at the end means the closing quote was itself escaped, as in "a\", so the string
    // never ended.
    if (text.size() < 2) return std::nullopt;
    const char e = text[1];
    text.remove_prefix(2);
    if (const size_t at = kEscapes.find(e); at != std::string_view::npos) {
      out += kEscaped[at];
      continue;
    }
    if (e == 'x') {
      const std::optional<uint32_t> v = Hex(text, 2);
      if (!v) return std::nullopt;
      out += static_cast<char>(*v);
      text.remove_prefix(2);
    } else if (e == 'u' || e == 'U') {
      const size_t digits = e == 'u' ? 4 : 8;
      const std::optional<uint32_t> v = Hex(text, digits);
      if (!v || *v > 0x10ffff || (*v >= 0xd800 && *v < 0xe000)) return std::nullopt;
      AppendUTF8(out, *v);
      text.remove_prefix(digits);
    } else if (e >= '0' && e <= '7') {
      // Octal escapes take exactly three digits, the first already in `e`: \101 is 64 + 0 + 1 =
      // 65, the letter A. Three digits can reach 511, hence the check against 0xff below.
      if (text.size() < 2) return std::nullopt;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (size_t i = 0; i < 2; ++i) {
        if (text[i] < '0' || text[i] > '7') return std::nullopt;
        v = v * 8 + static_cast<uint32_t>(text[i] - '0');
      }
      if (v > 0xff) return std::nullopt;
      out += static_cast<char>(v);
      text.remove_prefix(2);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

base::Result<NamedConfig> ParseNamedConfig(std::string_view text) {
  // Drops one final newline only; a further one leaves an empty last line, which is refused as
  // trailing content.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (size_t at = 0;;) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // `i` counts from zero and the message from one. An `i` past the last line is allowed and
  // reported as the end of the file.
  const auto wrong = [&lines](size_t i, std::string_view want) {
    return base::NewError(fmt::format("line {}: expected {}, found {}", i + 1, want,
                                      i < lines.size() ? base::Quote(lines[i]) : "the end of the file"));
  };
  NamedConfig config;
  // Listed in file order, with the indentation and list dash as part of the key, so a wrongly
  // indented line does not match.
  const struct {
    std::string_view key;
    std::string* value;
  } quoted[] = {{"tunnel", &config.tunnel},
                {"credentials-file", &config.credentials_file},
                {"  - hostname", &config.hostname},
                {"    service", &config.service}};
  size_t line = 0;
  for (const auto& [key, value] : quoted) {
    // The bare "ingress:" line stands between the second and third values. Stepping past it makes
    // `line` 3, so this runs once.
    if (line == 2) {
      if (lines.size() <= line || lines[line] != "ingress:") return wrong(line, "\"ingress:\"");
      ++line;
    }
    std::optional<std::string> v = line < lines.size() ? QuotedValue(lines[line], key) : std::nullopt;
    if (!v || v->empty())
      return wrong(line, fmt::format("{}: followed by a quoted value", base::TrimSpace(key)));
    *value = std::move(*v);
    ++line;
  }
  if (lines.size() <= line || lines[line] != "  - service: http_status:404") {
    return wrong(line, "the catch-all rule \"  - service: http_status:404\"");
  }
  // `line` is now 6, the number of lines a complete file has.
  if (++line < lines.size()) return wrong(line, "the end of the file");
  if (!LoopbackService(config.service)) {
    return base::NewError("service " + base::Quote(config.service) + " is not http://127.0.0.1:<port>");
  }
  return config;
}

}  // namespace cloudflared_standin
