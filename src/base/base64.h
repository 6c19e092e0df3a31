// Standard base64 (RFC 4648 alphabet, with padding). Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string EncodeBase64(std::string_view raw);

// Decodes standard base64 with padding: a length that is a multiple of four, "=" only at the
// very end. Unused bits of the last character are ignored. Nothing when `text` is not that.
std::optional<std::string> DecodeBase64(std::string_view text);

// DecodeBase64 that also refuses set unused bits, so the text is the only spelling of its
// bytes (EncodeBase64 of the result gives `text` back).
std::optional<std::string> DecodeBase64Strict(std::string_view text);

}  // namespace base
