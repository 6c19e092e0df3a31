/*
 * Turns text into a JSON tree, a tree into compact text, and single JSON values into strings,
 * booleans, times and integers. The record, list and map templates of the header walk the tree and
 * call the scalar decoders here for the leaves, building their errors with the small helpers. A
 * scalar decoder assigns its output after the checks have passed, so a refused value leaves the
 * field as it was.
 */
#include "base/json.h"

#include <fmt/format.h>

namespace base::json {

Result<Value> Parse(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before the tree is used.
  Value value = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                             /*ignore_comments=*/false);
  if (value.is_discarded()) return NewError("invalid JSON");
  return value;
}

std::string Dump(const OrderedValue& value) {
  // Without the replace handler dump would throw on invalid UTF-8. Its ASCII-only flag is false,
  // so U+2028 and U+2029 arrive below as raw bytes.
  const std::string raw = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // These characters can only stand inside strings, so escaping them here is safe.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Both characters take three bytes (e2 80 a8 or a9): two are skipped here, the third by the
      // loop's own step.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Error TypeError(const Value& in, std::string_view want) {
  return NewError(fmt::format("cannot decode JSON {} as {}", in.type_name(), want));
}

Error UnknownKey(const std::string& key) { return NewError(fmt::format("unknown key {:?}", key)); }

Error MissingKey(const std::string& key) { return NewError(fmt::format("missing key {:?}", key)); }

// Each enclosing record or map puts its key in front, so a bad key "m" inside "items" reads: key
// "items": unknown key "m". Lists add no index.
Error InField(const std::string& key, const Error& err) { return Errorf("key {:?}: {}", key, err); }

Error FromValue(const Value& in, std::string& out, Mode) {
  if (in.is_null()) return base::OK();
  if (!in.is_string()) return TypeError(in, "string");
  out = in.get<std::string>();
  return base::OK();
}

Error FromValue(const Value& in, bool& out, Mode) {
  if (in.is_null()) return base::OK();
  if (!in.is_boolean()) return TypeError(in, "boolean");
  out = in.get<bool>();
  return base::OK();
}

Error FromValue(const Value& in, Time& out, Mode) {
  if (in.is_null()) return base::OK();
  if (!in.is_string()) return TypeError(in, "time");
  Result<Time> t = ParseRFC3339(in.get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  out = *t;
  return base::OK();
}

// Fills both outputs on success, and the caller takes the one that matches its type's signedness.
// An int field passes min -2147483648 and max 2147483647.
Error DecodeInteger(const Value& in, int64_t min, uint64_t max, bool is_unsigned, int64_t& signed_out,
                    uint64_t& unsigned_out) {
  const auto out_of_range = [&] { return NewError(fmt::format("number {} out of range", in.dump())); };
  if (in.is_number_unsigned()) {
    const uint64_t v = in.get<uint64_t>();
    if (v > max) return out_of_range();
    unsigned_out = v;
    // Above the int64 maximum this turns negative, but a max that large comes from an unsigned
    // type, whose caller reads unsigned_out.
    signed_out = static_cast<int64_t>(v);
    return base::OK();
  }
  // Also true for unsigned values, hence the earlier branch. Parsed text gets here with negative
  // numbers; a tree built in code may hold a positive signed one.
  if (in.is_number_integer()) {
    const int64_t v = in.get<int64_t>();
    if (v < min || (is_unsigned && v < 0)) return out_of_range();
    if (v > 0 && static_cast<uint64_t>(v) > max) return out_of_range();
    signed_out = v;
    unsigned_out = static_cast<uint64_t>(v);
    return base::OK();
  }
  // Goes by how the number is stored: 5.0 and 1e2 are refused, and so is 18446744073709551616,
  // which the parser keeps as a float because it exceeds uint64.
  if (in.is_number_float()) return NewError(fmt::format("number {} is not an integer", in.dump()));
  return TypeError(in, "integer");
}

}  // namespace base::json
