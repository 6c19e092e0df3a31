#include "standins/cloudflared/token.h"

#include <cstdint>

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

// 8-4-4-4-12 hexadecimal digits, either case.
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

const std::string* StringField(const base::json::Value& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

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
        if (!last || j < 2) return std::nullopt;
        ++padding;
      } else {
        value = Base64Value(c);
        if (value < 0 || padding > 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(value);
    }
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
  if (account->size() != 32 || !IsUUID(*tunnel)) return false;
  const auto secret_raw = DecodeBase64(*secret);
  return secret_raw && secret_raw->size() >= 32;
}

}  // namespace cloudflared_standin
