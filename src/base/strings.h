// Text helpers shared by logs, messages and request parsing: compact durations ("1m2.5s"),
// double-quoted escaped strings, ASCII case and blanks, media types and URL query decoding.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Largest units first, fractions of a second without trailing zeros: "1h0m0s", "1m2.5s",
// "1.5s", "340ms", "1.5µs", "7ns", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Rounds to the nearest multiple of `unit`, halfway away from zero.
std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

// A double-quoted literal: quotes, backslashes and control characters escaped, invalid
// UTF-8 bytes as \xNN, valid printable text kept.
std::string Quote(std::string_view text);

// `text` with ASCII upper-case letters lowered; other bytes unchanged.
std::string ToLower(std::string_view text);

// `text` without leading and trailing white space (blank, \t, \n, \v, \f, \r).
std::string TrimSpace(std::string_view text);

// The media type of a Content-Type value ("type/subtype", lower case, parameters dropped), or
// "" when the value does not parse: a type or subtype that is not a token, or a parameter
// without "=".
std::string MediaType(std::string_view value);

// The value of one hexadecimal digit (either case), or nothing.
std::optional<int> HexDigit(char c);

// Escapes `text` as one URL query component: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);

// Decodes one URL query component: "%XX" escapes, and "+" as a blank. Nothing when an escape
// is malformed.
std::optional<std::string> QueryUnescape(std::string_view text);

// Splits "a=b&c=d" into decoded key-value pairs appended to `out` in their order; empty parts
// are skipped and a part without "=" has an empty value. False at the first malformed escape;
// the pairs before it stay appended.
bool ParseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>>& out);

// "host:port" split at its last colon, brackets around an IPv6 host dropped. The port must be 1
// to 5 digits naming 1 to 65535. Without a colon, `text` is the host and the port 0 when
// `port_optional`, else nothing. The host is not checked.
struct HostPort {
  std::string host;
  int port = 0;
};
std::optional<HostPort> SplitHostPort(std::string_view text, bool port_optional = false);

}  // namespace base
