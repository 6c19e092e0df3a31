// SHA-256 digests as lower-case hexadecimal text. Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Sha256Hex(std::string_view data);

}  // namespace base
