// The wire forms the network test sends and reads: the STUN binding request and its answer
// (RFC 5389), and a QUIC Initial of a version no server speaks with the Version Negotiation
// packet it draws (RFC 9000 sections 6 and 17.2.1). Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nettest {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
using StunTransaction = std::array<uint8_t, 12>;

// A binding request with no attributes.
std::vector<uint8_t> StunBindingRequest(const StunTransaction& id);

// The mapped IPv4 address ("a.b.c.d:port") of a binding success answer to `id`: its
// XOR-MAPPED-ADDRESS, else its MAPPED-ADDRESS. Nothing for anything else: another
// transaction, another message type, a truncated or malformed packet, an IPv6 mapping.
std::optional<std::string> StunMappedAddress(std::string_view packet, const StunTransaction& id);

// A version of the form 0x?a?a?a?a, reserved so that every server answers it with Version
// Negotiation (RFC 9000 section 15).
inline constexpr uint32_t kQuicUnsupportedVersion = 0x1a2a3a4a;

struct QuicIds {
  std::array<uint8_t, 8> destination{};
  std::array<uint8_t, 8> source{};
};

// A long-header Initial of kQuicUnsupportedVersion, padded to the 1200 bytes a client's first
// datagram must have.
std::vector<uint8_t> QuicInitial(const QuicIds& ids);

// Whether `packet` is a Version Negotiation answer to the Initial sent with `ids`: long header,
// version 0, our source id as its destination and our destination id as its source, and a
// non-empty list of whole versions.
bool IsVersionNegotiation(std::string_view packet, const QuicIds& ids);

}  // namespace nettest
