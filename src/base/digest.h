// SHA-256 digests and fresh random bytes as lower-case hexadecimal text. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Sha256Hex(std::string_view data);

// `raw` bytes as lower-case hexadecimal text, two digits a byte.
std::string HexEncode(std::string_view raw);

// `bytes` bytes from the system's cryptographic random source, as 2 * `bytes` hex digits;
// empty if the source fails.
std::string RandomHex(size_t bytes);

}  // namespace base
