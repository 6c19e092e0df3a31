/*
 * Builds the STUN and QUIC probes as byte vectors and decides whether a received packet answers
 * one of them. Numbers are written and read in network byte order through small helpers that do no
 * bounds checks, so each parser checks the length before it reads. An answer counts only if it
 * echoes the identifiers the caller put in the request, so the same ones must be passed to both
 * calls.
 */
#include "nettest/packets.h"

#include <cstring>

namespace nettest {
namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr size_t kStunHeader = 20;
constexpr size_t kQuicDatagram = 1200;

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const unsigned char* p) {
  // Widened before shifting: as a promoted int, a first byte of 0x80 or more would overflow at 24
  // bits.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

std::string ipv4Text(uint32_t address, uint16_t port) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff) + ":" +
         std::to_string(port);
}

// One address attribute's value; `xored` undoes the XOR-MAPPED-ADDRESS mask.
std::optional<std::string> addressValue(const unsigned char* v, size_t length, bool xored) {
  if (length < 8 || v[1] != 0x01) return std::nullopt;  // IPv4 only: the NAT in front is IPv4's
  uint16_t port = be16(v + 2);
  uint32_t address = be32(v + 4);
  if (xored) {
    port = static_cast<uint16_t>(port ^ (kStunMagicCookie >> 16));
    address ^= kStunMagicCookie;
  }
  return ipv4Text(address, port);
}

}  // namespace

std::vector<uint8_t> StunBindingRequest(const StunTransaction& id) {
  std::vector<uint8_t> out;
  put16(out, kBindingRequest);
  put16(out, 0);
  put32(out, kStunMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

std::optional<std::string> StunMappedAddress(std::string_view packet, const StunTransaction& id) {
  const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
  // The size test comes first and guards the header reads after it.
  if (packet.size() < kStunHeader || be16(p) != kBindingSuccess || be32(p + 4) != kStunMagicCookie ||
      std::memcmp(p + 8, id.data(), id.size()) != 0) {
    return std::nullopt;
  }
  const size_t length = be16(p + 2);
  if (length % 4 != 0 || kStunHeader + length > packet.size()) return std::nullopt;
  std::optional<std::string> mapped, xor_mapped;
  for (size_t at = kStunHeader; at + 4 <= kStunHeader + length;) {
    const uint16_t type = be16(p + at);
    const size_t size = be16(p + at + 2);
    // Values are padded to four bytes, so a size of 5 takes 8. `size` itself stays unpadded for
    // addressValue.
    const size_t padded = (size + 3) / 4 * 4;
    if (at + 4 + padded > kStunHeader + length) return std::nullopt;
    // An unusable value leaves this empty, so a later attribute of the same type can still fill
    // it.
    if (type == kXorMappedAddress && !xor_mapped) xor_mapped = addressValue(p + at + 4, size, true);
    if (type == kMappedAddress && !mapped) mapped = addressValue(p + at + 4, size, false);
    at += 4 + padded;
  }
  return xor_mapped ? xor_mapped : mapped;
}

std::vector<uint8_t> QuicInitial(const QuicIds& ids) {
  std::vector<uint8_t> out;
  out.push_back(0xc0);  // long header, fixed bit, Initial, one-byte packet number
  put32(out, kQuicUnsupportedVersion);
  out.push_back(static_cast<uint8_t>(ids.destination.size()));
  out.insert(out.end(), ids.destination.begin(), ids.destination.end());
  out.push_back(static_cast<uint8_t>(ids.source.size()));
  out.insert(out.end(), ids.source.begin(), ids.source.end());
  out.push_back(0);  // no token
  // The payload's length as a two-byte variable-length integer, then a packet number and
  // padding: a server never reads past the version it does not know.
  const size_t rest = kQuicDatagram - out.size() - 2;
  put16(out, static_cast<uint16_t>(0x4000 | rest));
  out.resize(kQuicDatagram, 0);
  return out;
}

bool IsVersionNegotiation(std::string_view packet, const QuicIds& ids) {
  const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
  size_t at = 5;
  if (packet.size() < at + 1 || (p[0] & 0x80) == 0 || be32(p + 1) != 0) return false;
  // Moves `at` past the identifier it checked, so the calls must follow the packet's order: our
  // source first, then our destination.
  const auto id = [&](const std::array<uint8_t, 8>& want) {
    if (at >= packet.size() || p[at] != want.size() || at + 1 + want.size() > packet.size()) return false;
    const bool same = std::memcmp(p + at + 1, want.data(), want.size()) == 0;
    at += 1 + want.size();
    return same;
  };
  if (!id(ids.source) || !id(ids.destination)) return false;
  // The identifiers end at byte 23, so a 31-byte packet leaves 8 bytes, two versions; 23 or 25
  // bytes are refused.
  const size_t versions = packet.size() - at;
  return versions >= 4 && versions % 4 == 0;
}

}  // namespace nettest
