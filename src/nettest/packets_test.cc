/*
 * Checks the STUN and QUIC packet code against packets assembled byte by byte here, with no socket
 * involved. The STUN cases wrap an address from mapped in an answer from stunAnswer and hand it to
 * StunMappedAddress; the QUIC cases pass ids through negotiation to IsVersionNegotiation. Refusals
 * are compared with nullopt or false, so the parsers must return normally on short and
 * inconsistent input.
 */
#include "nettest/packets.h"

#include <gtest/gtest.h>

namespace nettest {
namespace {

// Twelve different bytes, so a misplaced or reordered id shows up in the request test, which looks
// for 1 at byte 8 and 12 at byte 19.
const StunTransaction kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A binding success answer to `id` with the given attributes (type, value) appended.
std::string stunAnswer(const StunTransaction& id,
                       const std::vector<std::pair<uint16_t, std::string>>& attributes,
                       uint16_t type = 0x0101) {
  // Built before the header, whose length field counts the attributes alone and not the 20 header
  // bytes.
  std::string body;
  for (const auto& [t, v] : attributes) {
    body += static_cast<char>(t >> 8);
    body += static_cast<char>(t & 0xff);
    body += static_cast<char>(v.size() >> 8);
    body += static_cast<char>(v.size() & 0xff);
    body += v;
    // Pads the value to a multiple of four, while the length written above stays unpadded. The
    // outer % 4 keeps an aligned value as it is: 4 bytes gain 0, 5 bytes would gain 3.
    body.append((4 - v.size() % 4) % 4, '\0');
  }
  std::string out = {static_cast<char>(type >> 8),
                     static_cast<char>(type & 0xff),
                     static_cast<char>(body.size() >> 8),
                     static_cast<char>(body.size() & 0xff),
                     '\x21',
                     '\x12',
                     '\xa4',
                     '\x42'};
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  return out + body;
}

// 203.0.113.7:40000 as an (XOR-)MAPPED-ADDRESS value.
std::string mapped(bool xored) {
  uint16_t port = 40000;
  uint32_t address = 0xcb007107;
  // The port is combined with the cookie's upper half: 40000 is 0x9c40 and becomes 0xbd52.
  if (xored) {
    port ^= 0x2112;
    address ^= kStunMagicCookie;
  }
  return {'\0',
          '\x01',
          static_cast<char>(port >> 8),
          static_cast<char>(port & 0xff),
          static_cast<char>(address >> 24),
          static_cast<char>((address >> 16) & 0xff),
          static_cast<char>((address >> 8) & 0xff),
          static_cast<char>(address & 0xff)};
}

TEST(Stun, RequestIsABindingRequestWithTheCookieAndId) {
  const std::vector<uint8_t> r = StunBindingRequest(kId);
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(r[0], 0x00);
  EXPECT_EQ(r[1], 0x01);
  // The OR is zero only when both length bytes are, meaning no attributes follow.
  EXPECT_EQ(r[2] | r[3], 0);
  EXPECT_EQ(r[4], 0x21);
  EXPECT_EQ(r[7], 0x42);
  EXPECT_EQ(r[8], 1);
  EXPECT_EQ(r[19], 12);
}

TEST(Stun, Answers) {
  StunTransaction other = kId;
  // Only the last byte differs, so a comparison that stops early would be caught.
  other[11] = 99;
  // A want of nullopt means the packet must be refused. The truncated case keeps 26 bytes: the
  // header, the attribute's four-byte head and two of its eight value bytes.
  struct Case {
    const char* name;
    std::string packet;
    std::optional<std::string> want;
  } cases[] = {
      {"xor-mapped", stunAnswer(kId, {{0x0020, mapped(true)}}), "203.0.113.7:40000"},
      {"mapped only", stunAnswer(kId, {{0x0001, mapped(false)}}), "203.0.113.7:40000"},
      {"xor wins over mapped", stunAnswer(kId, {{0x0001, std::string(8, '\0')}, {0x0020, mapped(true)}}),
       "203.0.113.7:40000"},
      {"unknown attribute skipped", stunAnswer(kId, {{0x8022, "soft"}, {0x0020, mapped(true)}}),
       "203.0.113.7:40000"},
      {"another transaction", stunAnswer(other, {{0x0020, mapped(true)}}), std::nullopt},
      {"an error answer", stunAnswer(kId, {{0x0020, mapped(true)}}, 0x0111), std::nullopt},
      {"no address", stunAnswer(kId, {}), std::nullopt},
      {"IPv6 mapping", stunAnswer(kId, {{0x0020, std::string("\0\x02", 2) + std::string(18, '\1')}}),
       std::nullopt},
      {"truncated", stunAnswer(kId, {{0x0020, mapped(true)}}).substr(0, 26), std::nullopt},
      {"short header", std::string(10, '\0'), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StunMappedAddress(c.packet, kId), c.want) << c.name;
  }
  // An attribute that claims more than the message holds.
  std::string lying = stunAnswer(kId, {{0x0020, mapped(true)}});
  // Byte 22 is the high byte of the first attribute's length (20 header bytes, then 2 of type), so
  // a length of 8 becomes 0x7f08, or 32520.
  lying[22] = 0x7f;
  EXPECT_EQ(StunMappedAddress(lying, kId), std::nullopt);
}

// The two ids share no byte value, so a mix-up between them cannot pass unnoticed.
QuicIds ids() {
  QuicIds i;
  for (uint8_t n = 0; n < 8; ++n) {
    i.destination[n] = n;
    i.source[n] = static_cast<uint8_t>(0x80 + n);
  }
  return i;
}

// The fixed part takes 23 bytes; `versions` counts filler bytes after it, not whole versions.
std::string negotiation(const std::array<uint8_t, 8>& dcid, const std::array<uint8_t, 8>& scid,
                        size_t versions) {
  std::string p = {'\x80', 0, 0, 0, 0, 8};
  p.append(reinterpret_cast<const char*>(dcid.data()), 8);
  p += '\x08';
  p.append(reinterpret_cast<const char*>(scid.data()), 8);
  p.append(versions, '\x01');
  return p;
}

TEST(Quic, InitialIsALongHeaderOfTheUnsupportedVersionPaddedTo1200) {
  const std::vector<uint8_t> p = QuicInitial(ids());
  ASSERT_EQ(p.size(), 1200u);
  EXPECT_EQ(p[0] & 0xc0, 0xc0);
  EXPECT_EQ(p[1], 0x1a);
  EXPECT_EQ(p[4], 0x4a);
  EXPECT_EQ(p[5], 8);
  EXPECT_EQ(p[6], 0);
  EXPECT_EQ(p[14], 8);
  EXPECT_EQ(p[15], 0x80);
}

TEST(Quic, VersionNegotiation) {
  const QuicIds i = ids();
  // The server answers with the ids exchanged: the client's source comes back as the destination.
  EXPECT_TRUE(IsVersionNegotiation(negotiation(i.source, i.destination, 8), i));
  EXPECT_FALSE(IsVersionNegotiation(negotiation(i.destination, i.source, 8), i)) << "ids not swapped";
  EXPECT_FALSE(IsVersionNegotiation(negotiation(i.source, i.destination, 0), i)) << "no versions";
  // Six bytes are one four-byte version and half of another.
  EXPECT_FALSE(IsVersionNegotiation(negotiation(i.source, i.destination, 6), i)) << "a partial version";
  std::string versioned = negotiation(i.source, i.destination, 4);
  versioned[4] = 1;
  EXPECT_FALSE(IsVersionNegotiation(versioned, i)) << "not version 0";
  std::string short_header = negotiation(i.source, i.destination, 4);
  short_header[0] = 0x40;
  EXPECT_FALSE(IsVersionNegotiation(short_header, i));
  // Twelve bytes end inside the destination id, which fills bytes 6 to 13.
  EXPECT_FALSE(IsVersionNegotiation(negotiation(i.source, i.destination, 4).substr(0, 12), i));
  EXPECT_FALSE(IsVersionNegotiation("", i));
}

}  // namespace
}  // namespace nettest
