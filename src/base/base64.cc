/*
 * Converts between bytes and base64 with OpenSSL's block functions, and adds the checks and length
 * corrections they leave to the caller. The strict decoder runs the plain one, then encodes its
 * result again to compare.
 */
#include "base/base64.h"

#include <openssl/evp.h>

namespace base {

std::string EncodeBase64(std::string_view raw) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 4 bytes need 4 * 2 + 1 = 9, and the resize below cuts the text to 8.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      ++pad;
    } else if (!alpha || pad > 0) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so "YQ==" gives n = 3, and 3 - 2 leaves the one
  // real byte.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::optional<std::string> DecodeBase64Strict(std::string_view text) {
  std::optional<std::string> raw = DecodeBase64(text);
  if (!raw || EncodeBase64(*raw) != text) return std::nullopt;
  return raw;
}

}  // namespace base
