/*
 * Walks the text once, tracking only string state and two counters, and stops at the first limit
 * passed.
 */
#include "sdk/jsonlimits/jsonlimits.h"

namespace jsonlimits {

bool WithinLimits(std::string_view body) {
  int depth = 0;
  int structural = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : body) {
    if (in_string) {
      // The byte after a backslash is skipped whatever it is, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        continue;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return false;
        break;
      case ']':
      case '}':
        // Without the floor at zero, stray closers would let later openers nest deeper than the
        // limit.
        if (depth > 0) --depth;
        break;
      case ',':
      case ':':
        break;
      default:
        continue;
    }
    if (++structural > kMaxStructural) return false;
  }
  return true;
}

}  // namespace jsonlimits
