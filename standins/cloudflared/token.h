// Checks a tunnel token the way the `cloudflared` stand-in accepts it: standard base64 of
// {"a":..., "t":..., "s":...}; and the base64 codings and ids tunnels use. Pure functions (but
// for the random ones); safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloudflared_standin {

// Standard base64 with padding: a length that is a multiple of four, "=" only at the very end.
// Nothing when `text` is not that.
std::optional<std::string> DecodeBase64(std::string_view text);

// Standard base64 with padding.
std::string EncodeBase64(std::string_view raw);
// The URL-safe alphabet ("-", "_"), without padding.
std::string EncodeBase64URL(std::string_view raw);

// 8-4-4-4-12 hexadecimal digits, either case.
bool IsUUID(std::string_view text);
// A random version 4 UUID in lower case.
std::string NewUUID();
// `n` bytes from the system's random source; the process ends if it fails.
std::string RandomBytes(size_t n);

// True when `token` (already trimmed) is base64 of a JSON object whose "a" is a 32-byte account
// tag, "t" a UUID and "s" the base64 of a secret of at least 32 bytes.
bool ValidToken(std::string_view token);

}  // namespace cloudflared_standin
