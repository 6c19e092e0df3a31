// Checks a tunnel token the way the `cloudflared` stand-in accepts it: standard base64 of
// {"a":..., "t":..., "s":...}. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloudflared_standin {

// Standard base64 with padding: a length that is a multiple of four, "=" only at the very end.
// Nothing when `text` is not that.
std::optional<std::string> DecodeBase64(std::string_view text);

// True when `token` (already trimmed) is base64 of a JSON object whose "a" is a 32-byte account
// tag, "t" a UUID and "s" the base64 of a secret of at least 32 bytes.
bool ValidToken(std::string_view token);

}  // namespace cloudflared_standin
