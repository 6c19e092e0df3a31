// JSON for records and files. Decoding has two modes: strict (unknown keys refused, used for
// requests and files) and lenient (unknown keys ignored, for readers that take only some keys
// of an answer). Both refuse values of the wrong type, integers given as fractions, booleans
// or out-of-range numbers. Encoding writes a record's keys in its declared order, applies its
// omit-when-empty rules and escapes "<", ">" and "&" like the peers' encoders do. Stateless;
// safe from any thread.
//
// A record declares its fields once:
//   struct Point {
//     int X = 0;
//     std::string Label;
//     template <typename Self, typename F>
//     static void Fields(Self& self, F&& field) {
//       field("x", self.X, json::kAlways);
//       field("label", self.Label, json::kOmitEmpty);
//     }
//   };
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace base::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

enum class Mode { kStrict, kLenient };
// How a field is written and read: kAlways writes it always; kOmitEmpty leaves it out when
// empty; kRequired writes it always and strict decoding refuses an object without it, or with
// null for it (for the system's own files, whose required keys are never defaulted).
enum Emit { kAlways, kOmitEmpty, kRequired };

// Parses exactly one JSON value; surrounding white space is allowed, anything else after
// the value is refused. Never throws.
Result<Value> Parse(std::string_view text);

// Compact encoding; invalid UTF-8 is replaced, "<", ">", "&", U+2028 and U+2029 are escaped.
std::string Dump(const OrderedValue& value);

template <typename T>
concept Record = requires(T& r) { T::Fields(r, [](const char*, auto&, Emit) {}); };

// ---- encoding ----

inline OrderedValue ToValue(const std::string& v) { return v; }
inline OrderedValue ToValue(bool v) { return v; }
template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
OrderedValue ToValue(T v) {
  return v;
}
inline OrderedValue ToValue(const Time& t) { return FormatRFC3339Nano(t); }
template <typename T>
OrderedValue ToValue(const std::vector<T>& v);
template <typename T>
OrderedValue ToValue(const std::optional<T>& v);
template <typename T>
OrderedValue ToValue(const std::map<std::string, T>& v);
template <Record T>
OrderedValue ToValue(const T& record);

template <typename T>
OrderedValue ToValue(const std::vector<T>& v) {
  OrderedValue out = OrderedValue::array();
  for (const T& item : v) out.push_back(ToValue(item));
  return out;
}
template <typename T>
OrderedValue ToValue(const std::optional<T>& v) {
  return v ? ToValue(*v) : OrderedValue();
}
// Maps are objects with their keys in byte order.
template <typename T>
OrderedValue ToValue(const std::map<std::string, T>& v) {
  OrderedValue out = OrderedValue::object();
  for (const auto& [key, item] : v) out[key] = ToValue(item);
  return out;
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <Record T>
OrderedValue ToValue(const T& record) {
  OrderedValue out = OrderedValue::object();
  T::Fields(record, [&out](const char* key, const auto& field, Emit emit) {
    if (emit == kOmitEmpty && IsEmpty(field)) return;
    out[key] = ToValue(field);
  });
  return out;
}

// The record's encoding as text.
template <typename T>
std::string Encode(const T& value) {
  return Dump(ToValue(value));
}

// ---- decoding ----
// A JSON null leaves strings, numbers, booleans, times and records unchanged and empties
// lists and optionals, as the peers' decoders do.

Error FromValue(const Value& in, std::string& out, Mode mode);
Error FromValue(const Value& in, bool& out, Mode mode);
Error FromValue(const Value& in, Time& out, Mode mode);
Error DecodeInteger(const Value& in, int64_t min, uint64_t max, bool is_unsigned, int64_t& signed_out,
                    uint64_t& unsigned_out);

template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
Error FromValue(const Value& in, T& out, Mode) {
  if (in.is_null()) return base::OK();
  int64_t s = 0;
  uint64_t u = 0;
  constexpr bool kUnsigned = std::is_unsigned_v<T>;
  if (Error err = DecodeInteger(in, static_cast<int64_t>(std::numeric_limits<T>::min()),
                                static_cast<uint64_t>(std::numeric_limits<T>::max()), kUnsigned, s, u)) {
    return err;
  }
  out = kUnsigned ? static_cast<T>(u) : static_cast<T>(s);
  return base::OK();
}

template <typename T>
Error FromValue(const Value& in, std::vector<T>& out, Mode mode);
template <typename T>
Error FromValue(const Value& in, std::optional<T>& out, Mode mode);
template <typename T>
Error FromValue(const Value& in, std::map<std::string, T>& out, Mode mode);
template <Record T>
Error FromValue(const Value& in, T& out, Mode mode);

Error TypeError(const Value& in, std::string_view want);
Error UnknownKey(const std::string& key);
Error MissingKey(const std::string& key);
Error InField(const std::string& key, const Error& err);

template <typename T>
Error FromValue(const Value& in, std::vector<T>& out, Mode mode) {
  if (in.is_null()) {
    out.clear();
    return base::OK();
  }
  if (!in.is_array()) return TypeError(in, "array");
  std::vector<T> items(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (Error err = FromValue(in[i], items[i], mode)) return err;
  }
  out = std::move(items);
  return base::OK();
}

template <typename T>
Error FromValue(const Value& in, std::optional<T>& out, Mode mode) {
  if (in.is_null()) {
    out.reset();
    return base::OK();
  }
  T value{};
  if (Error err = FromValue(in, value, mode)) return err;
  out = std::move(value);
  return base::OK();
}

template <typename T>
Error FromValue(const Value& in, std::map<std::string, T>& out, Mode mode) {
  if (in.is_null()) {
    out.clear();
    return base::OK();
  }
  if (!in.is_object()) return TypeError(in, "object");
  std::map<std::string, T> items;
  for (auto it = in.begin(); it != in.end(); ++it) {
    T item{};
    if (Error err = FromValue(it.value(), item, mode)) return InField(it.key(), err);
    items.emplace(it.key(), std::move(item));
  }
  out = std::move(items);
  return base::OK();
}

template <Record T>
Error FromValue(const Value& in, T& out, Mode mode) {
  if (in.is_null()) return base::OK();
  if (!in.is_object()) return TypeError(in, "object");
  for (auto it = in.begin(); it != in.end(); ++it) {
    const std::string& key = it.key();
    const Value& value = it.value();
    bool found = false;
    Error err;
    T::Fields(out, [&](const char* name, auto& field, Emit) {
      if (found || key != name) return;
      found = true;
      err = FromValue(value, field, mode);
    });
    if (err) return InField(key, err);
    if (!found && mode == Mode::kStrict) return UnknownKey(key);
  }
  if (mode == Mode::kStrict) {
    Error missing;
    T::Fields(out, [&](const char* name, auto&, Emit emit) {
      if (missing || emit != kRequired) return;
      if (const auto it = in.find(name); it == in.end() || it->is_null()) missing = MissingKey(name);
    });
    if (missing) return missing;
  }
  return base::OK();
}

// Parses `text` as exactly one JSON value and decodes it into `out`. On failure `out` may be
// partly filled; callers decode into a fresh value.
template <typename T>
Error Decode(std::string_view text, T& out, Mode mode) {
  Result<Value> value = Parse(text);
  if (!value.ok()) return value.error();
  return FromValue(*value, out, mode);
}

}  // namespace base::json
