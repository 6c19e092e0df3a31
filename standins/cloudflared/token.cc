/*
 * Codes bytes as base64, makes and checks UUIDs, and decides whether a tunnel token is acceptable.
 * ValidToken drives most of it: it decodes the token, parses the JSON inside, then decodes once
 * more for the secret held there. Both encoders share one routine and differ in alphabet and
 * padding, while the decoder accepts the standard alphabet alone. No state is kept between calls.
 */
#include "standins/cloudflared/token.h"


#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/digest.h"
#include "base/json.h"

namespace cloudflared_standin {

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Packs up to three bytes into 24 bits, filling missing bytes with zeros, and emits n + 1
// characters for n input bytes. One byte 0x41 becomes the group 0x410000, whose first two six-bit
// values are both 16: "QQ", then "==" if `pad` is set.
std::string Encode(std::string_view raw, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  for (size_t i = 0; i < raw.size(); i += 3) {
    const size_t n = std::min<size_t>(3, raw.size() - i);
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < n ? static_cast<uint8_t>(raw[i + j]) : 0u);
    }
    for (size_t j = 0; j < 4; ++j) {
      if (j <= n) {
        out += alphabet[(group >> (18 - 6 * j)) & 0x3f];
      } else if (pad) {
        out += '=';
      }
    }
  }
  return out;
}

// The pointer refers into `doc`, so it is valid only while `doc` lives; a missing key and a
// non-string value both give null.
const std::string* StringField(const base::json::Value& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string EncodeBase64(std::string_view raw) { return Encode(raw, kStandard, true); }

std::string EncodeBase64URL(std::string_view raw) { return Encode(raw, kURL, false); }

bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (base::RandomBytes(std::span(reinterpret_cast<unsigned char*>(out.data()), out.size()))) std::abort();
  return out;
}

// The masks put 4 in the high half of byte 6 and the bits 10 at the top of byte 8, so the fourth
// group starts with 8, 9, a or b.
std::string NewUUID() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", static_cast<uint8_t>(b[i]));
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t group = 0;
    size_t padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int value = 0;
      if (c == '=') {
        // Padding may fill just the last two places of the final group, and the check below
        // refuses a character after it, so "QQ==" passes and "Q===" or "QQ=A" does not.
        if (!last || j < 2) return std::nullopt;
        ++padding;
      } else {
        value = Base64Value(c);
        if (value < 0 || padding > 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    // Each "=" drops one output byte: "QQ==" gives one byte, "QUI=" two. Leftover low bits are not
    // checked, so "QR==" decodes like "QQ==". Empty text yields an empty string, not nullopt.
    out.push_back(static_cast<char>((group >> 16) & 0xff));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

bool ValidToken(std::string_view token) {
  const auto raw = DecodeBase64(token);
  if (!raw) return false;
  const auto doc = base::json::Parse(*raw);
  if (!doc.ok() || !doc->is_object()) return false;
  const std::string* account = StringField(*doc, "a");
  const std::string* tunnel = StringField(*doc, "t");
  const std::string* secret = StringField(*doc, "s");
  if (account == nullptr || tunnel == nullptr || secret == nullptr) return false;
  // Only the length of the account is checked, not its characters.
  if (account->size() != 32 || !IsUUID(*tunnel)) return false;
  const auto secret_raw = DecodeBase64(*secret);
  return secret_raw && secret_raw->size() >= 32;
}

}  // namespace cloudflared_standin
