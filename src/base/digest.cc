/*
 * Turns bytes into lower-case hex text, either as a SHA-256 digest or as fresh random data. Random
 * bytes come from a chain of sources: the getrandom call first, then /dev/urandom, then OpenSSL,
 * with the later ones tried only when the call is unavailable. The helpers keep no shared state.
 */
#include "base/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace base {

std::string Sha256Hex(std::string_view data) {
  // The buffer fits the largest digest OpenSSL has; len comes back as 32 for SHA-256, which gives
  // 64 digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string HexEncode(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (const char ch : raw) {
    // A plain char may be signed, and a negative value would index outside the table. Byte 0xAB
    // gives 10 and 11, so "ab".
    const auto c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

const Error ErrNoRandom = NewError("no source of random bytes");

namespace {

// Only kMissing lets RandomBytes go on to another source; kFailed ends the attempt.
enum class Outcome { kFilled, kMissing, kFailed };

// getrandom(2): kMissing when the kernel lacks it or a filter refuses it.
Outcome fromGetrandom(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    // The call may fill less than was asked, so the next round continues at `done`.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) return Outcome::kMissing;
    if (n <= 0) return Outcome::kFailed;
    done += static_cast<size_t>(n);
  }
  return Outcome::kFilled;
}

bool fromDevice(std::span<unsigned char> out) {
  int fd = -1;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == out.size();
}

bool fromOpenSSL(std::span<unsigned char> out) {
  // RAND_bytes takes its count as an int, so a larger request is split into pieces.
  constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int>::max());
  for (size_t done = 0; done < out.size();) {
    const size_t n = std::min(out.size() - done, kMax);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) return false;
    done += n;
  }
  return true;
}

}  // namespace

Error RandomBytes(std::span<unsigned char> out) {
  switch (fromGetrandom(out)) {
    case Outcome::kFilled:
      return OK();
    case Outcome::kFailed:
      return ErrNoRandom;
    case Outcome::kMissing:
      break;
  }
  // Each fallback fills `out` from its start, overwriting whatever a failed one left behind.
  if (fromDevice(out) || fromOpenSSL(out)) return OK();
  return ErrNoRandom;
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  // An Error is true on failure. Asking for zero bytes also gives an empty string, so callers
  // cannot tell the two apart by the result.
  if (RandomBytes(std::span(reinterpret_cast<unsigned char*>(raw.data()), raw.size()))) return "";
  return HexEncode(raw);
}

}  // namespace base
