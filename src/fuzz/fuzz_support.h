// What the fuzz targets share: a check that stops the run with a message when a property
// fails, a private scratch directory per process, and the strict-file round trip. Each target
// runs single-threaded under libFuzzer; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace fuzz {

// Aborts with `what` when `ok` is false: libFuzzer keeps the input as a finding.
inline void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
  }
}

// A directory of this process's own (in /dev/shm where there is one, else the temporary
// directory), made once and removed at exit; FreshDir gives an empty subdirectory `name` of it.
const std::string& ScratchDir();
std::string FreshDir(const std::string& name);

// Writes `data` to `path` with mode 0600, replacing what is there.
void WriteFile(const std::string& path, const std::string& data);

// For the targets whose first byte says what the rest is: `kinds` lists the letters, any other
// byte picks one by its value; `one` gets the letter and the rest. Ignores an empty input.
void ByKind(const uint8_t* data, size_t size, std::string_view kinds, void (*one)(char kind, const std::string& rest));

// An accepted value encodes to bytes that `read` accepts again, decoding to the same value
// (compared by its encoding).
template <typename T>
void RequireRoundTrip(const T& value, const std::function<base::Result<T>(const std::string&)>& read,
                      const char* what) {
  const std::string encoded = base::json::Encode(value);
  base::Result<T> again = read(encoded);
  Require(again.ok(), what);
  Require(base::json::Encode(*again) == encoded, what);
}

// The strict decoder as a reader.
template <typename T>
base::Result<T> DecodeStrict(const std::string& bytes) {
  T value;
  if (base::Error err = base::json::Decode(bytes, value, base::json::Mode::kStrict)) return err;
  return value;
}

}  // namespace fuzz
