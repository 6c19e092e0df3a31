/*
 * Formats durations and text for output and takes request values apart, keeping no state between
 * calls beyond one compiled pattern. Query parsing is layered: ParseQuery cuts at the separators
 * and hands each piece to QueryUnescape, which relies on HexDigit, and a malformed escape travels
 * back up as an empty optional, then as false. Separators are found before decoding, so an escaped
 * "&" or "=" stays part of its key or value.
 */
#include "base/strings.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>
#include <cstdint>

namespace base {
namespace {

// Fixed-point "int.frac" of `v` in units of 10^-`prec`, trailing zeros dropped.
std::string Fixed(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string out = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    // Padded to `prec` digits, or leading zeros of the fraction would be lost: Fixed(1050, 3) has
    // frac 50, which becomes "050", then "05", and gives "1.05", not "1.5".
    std::string digits = fmt::format("{:0{}d}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so one is added before the negation and given
  // back in unsigned arithmetic: -9223372036854775808 becomes 9223372036854775807, then
  // 9223372036854775808.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = Fixed(u, 3) + "\u00b5s";
    } else {
      out = Fixed(u, 6) + "ms";
    }
  } else {
    const uint64_t secs_total = u / 1'000'000'000;
    const uint64_t frac = u % 1'000'000'000;
    const uint64_t hours = secs_total / 3600;
    const uint64_t mins = secs_total / 60 % 60;
    const uint64_t secs = secs_total % 60;
    // Seconds and fraction are joined in nanoseconds so that Fixed prints both: 62.5 s leaves secs
    // 2 and frac 500000000, which gives "2.5s", and the minute then goes in front for "1m2.5s".
    out = Fixed(secs * 1'000'000'000 + frac, 9) + "s";
    if (hours > 0 || mins > 0) out = std::to_string(mins) + "m" + out;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return neg ? "-" + out : out;
}

std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  // A zero or negative unit returns `d` unchanged, which also keeps the remainder below from
  // dividing by zero.
  if (unit.count() <= 0) return d;
  const int64_t m = unit.count();
  int64_t r = d.count() % m;
  // The % operator truncates toward zero, so a negative `d` leaves a negative remainder, and its
  // size is compared instead. For -345 ms in units of 10 ms, r is 5 ms, twice that is not below
  // 10, and the result is -345 - 5 = -350 ms.
  if (d.count() < 0) {
    r = -r;
    if (r + r < m) return d + std::chrono::nanoseconds(r);
    return d - std::chrono::nanoseconds(m - r);
  }
  if (r + r < m) return d - std::chrono::nanoseconds(r);
  return d + std::chrono::nanoseconds(m - r);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A multi-byte sequence: keep it when it is valid UTF-8.
    size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    bool valid = len > 0 && i + len <= text.size();
    uint32_t cp = len == 2 ? (c & 0x1fu) : len == 3 ? (c & 0x0fu) : (c & 0x07u);
    for (size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3fu);
    }
    // Well-formed continuation bytes are not enough: e0 80 80 decodes to 0, below the 0x800 where
    // three-byte characters start, and ed a0 80 gives the surrogate 0xd800. Both are refused.
    if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
                  (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))) {
      valid = false;
    }
    // Only the first byte is consumed, so the bytes after it are judged afresh and a valid
    // character behind a broken one is kept.
    if (!valid) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  out += "\"";
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimSpace(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::string MediaType(std::string_view value) {
  const size_t semi = value.find(';');
  const std::string type = ToLower(TrimSpace(value.substr(0, semi)));
  // Built once, on the first call. Neither character class contains "/", so a full match needs
  // exactly one slash with a token on each side.
  static const re2::RE2 kToken(R"([a-z0-9!#$%&'*+.^_`|~-]+/[a-z0-9!#$%&'*+.^_`|~-]+)");
  if (!re2::RE2::FullMatch(type, kToken)) return "";
  if (semi != std::string_view::npos) {
    std::string_view rest = value.substr(semi + 1);
    while (!rest.empty()) {
      const size_t next = rest.find(';');
      const std::string param = TrimSpace(rest.substr(0, next));
      // An empty parameter is let through, so a trailing ";" is accepted, while a bare "charset"
      // makes the whole value fail.
      if (!param.empty() && param.find('=') == std::string::npos) return "";
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  return type;
}

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // Two characters must follow the percent sign: for "%4", i + 2 equals the size, so decoding
      // fails before text[i + 2] is read.
      if (i + 2 >= text.size()) return std::nullopt;
      const std::optional<int> hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (!hi || !lo) return std::nullopt;
      out += static_cast<char>(*hi * 16 + *lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<HostPort> SplitHostPort(std::string_view text, bool port_optional) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    if (!port_optional) return std::nullopt;
    return HostPort{std::string(text), 0};
  }
  HostPort out{std::string(text.substr(0, colon)), 0};
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') out.host = out.host.substr(1, out.host.size() - 2);
  const std::string_view digits = text.substr(colon + 1);
  // The length cap bounds the number at 99999, so the sum below fits in an int. Testing for digits
  // also refuses a sign such as "+80".
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  for (const char c : digits) out.port = out.port * 10 + (c - '0');
  if (out.port < 1 || out.port > 65535) return std::nullopt;
  return out;
}

bool ParseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>>& out) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Split at the first "=", so "e=a=b" has the value "a=b".
    const size_t eq = part.find('=');
    std::optional<std::string> key = QueryUnescape(part.substr(0, eq));
    if (!key) return false;
    std::optional<std::string> value =
        eq == std::string_view::npos ? std::optional<std::string>("") : QueryUnescape(part.substr(eq + 1));
    if (!value) return false;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return true;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Unsigned, because a negative char would shift to a negative kHex index; 0xe2 gives "%E2".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace base
