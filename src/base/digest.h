// SHA-256 digests and fresh random bytes as lower-case hexadecimal text. Safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Sha256Hex(std::string_view data);

// `raw` bytes as lower-case hexadecimal text, two digits a byte.
std::string HexEncode(std::string_view raw);

// Returned by RandomBytes when no source of random bytes answers.
extern const Error ErrNoRandom;  // "no source of random bytes"

// Fills `out` from the kernel's cryptographic random source: the getrandom call, and where the
// kernel has none (Linux before 3.17, many DSM 7 models, or a filter that refuses it),
// /dev/urandom, then OpenSSL's generator. ErrNoRandom when all of them fail; the error never
// carries a system error's text.
Error RandomBytes(std::span<unsigned char> out);

// `bytes` bytes from RandomBytes, as 2 * `bytes` hex digits; empty if the source fails.
std::string RandomHex(size_t bytes);

}  // namespace base
