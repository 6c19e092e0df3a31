// Structural limits of incoming JSON, checked in one pass before decoding: nesting depth and
// the number of structural characters. Pure function; safe from any thread.
#pragma once

#include <string_view>

namespace jsonlimits {

inline constexpr int kMaxDepth = 32;
inline constexpr int kMaxStructural = 65536;

// False when the text nests deeper than 32 levels or has more than 65,536 structural
// characters outside strings. It does not validate JSON syntax.
bool WithinLimits(std::string_view body);

}  // namespace jsonlimits
