/*
 * Turns the kernel's IPv6 address table into a Status that lists public addresses and the endpoint
 * URLs of the service ports on them. NativeSource reads the table, has ParseAddresses check and
 * filter it, and drops addresses on interfaces that are not usable. Provider::Inspect takes
 * addresses from that source or a given one, filters, deduplicates and sorts them, then pairs each
 * with every distinct port. Failures come back as a Reason in the Status, and the first obstacle
 * met decides which.
 */
#include "ipv6/inspect.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

namespace ipv6 {

using base::Error;
using base::Result;

namespace {

const Error ErrInvalidInventory = base::NewError("invalid IPv6 address inventory");
constexpr size_t kMaxLine = 64 * 1024;
// The bits are 0x01 temporary, 0x04 optimistic, 0x08 DAD failed, 0x20 deprecated and 0x40
// tentative, which add up to 0x6d. The permanent flag 0x80 is outside the mask, so it does not
// exclude an address.
constexpr unsigned kUnstableFlags = 0x6d;  // temporary, optimistic, DAD failed, deprecated, tentative

// The whole text must be hex digits: "0g" stops after the 0 and fails the end check, "-1" fails
// because the target is unsigned, and a value beyond 32 bits is reported as out of range.
bool parseHex32(std::string_view text, uint32_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// Runs of blanks count as one separator, so no field is empty and a blank line gives none. The
// fields are views into `line` and live only as long as its text.
std::vector<std::string_view> splitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool validPort(const Port& p) {
  return p.Number >= 1 && p.Number <= 65535 && (p.Scheme == "https" || p.Scheme == "http" || p.Scheme == "tcp");
}

Result<std::string> readInet6() {
  std::ifstream in("/proc/net/if_inet6", std::ios::binary);
  if (!in) return base::NewError("open /proc/net/if_inet6");
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty table leaves the stream in a failed state, but str() still returns the empty string,
  // which parses to no addresses.
  return ss.str();
}

Result<std::map<std::string, bool>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::SysError("getifaddrs", errno);
  std::map<std::string, bool> up;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    const bool usable = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_LOOPBACK) == 0;
    // getifaddrs can list a name several times, once per address, so one usable entry is enough
    // and a later one cannot undo it. Interfaces that are down stay in the map as false.
    up[it->ifa_name] = up[it->ifa_name] || usable;
  }
  ::freeifaddrs(list);
  return up;
}

}  // namespace

Address Address::From(const std::array<uint8_t, 16>& raw, std::string interface, int prefix_bits) {
  Address a;
  a.Raw = raw;
  // INET6_ADDRSTRLEN holds the longest IPv6 text with its null, so the conversion always fits.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, raw.data(), text, sizeof(text));
  a.IP = text;
  a.Interface = std::move(interface);
  a.PrefixBits = prefix_bits;
  return a;
}

bool IsPublic(const std::array<uint8_t, 16>& ip) {
  // The mask keeps the top three bits: 0x2a & 0xe0 is 0x20 and passes, while 0xfe gives 0xe0 and
  // fails. The tests below only carve ranges out of this block.
  if ((ip[0] & 0xe0) != 0x20) return false;                                    // 2000::/3
  // A /23 ends inside the third byte, so its lowest bit is ignored: 2001:1ff:: is excluded and
  // 2001:200:: is not.
  if (ip[0] == 0x20 && ip[1] == 0x01 && (ip[2] & 0xfe) == 0x00) return false;  // 2001::/23
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0d && ip[3] == 0xb8) return false;  // 2001:db8::/32
  if (ip[0] == 0x20 && ip[1] == 0x02) return false;                                    // 2002::/16
  if (ip[0] == 0x3f && ip[1] == 0xff && (ip[2] & 0xf0) == 0x00) return false;          // 3fff::/20
  return true;
}

// Each line is fully checked before it is filtered, so a malformed line fails the table even if
// its address would have been dropped.
Result<std::vector<Address>> ParseAddresses(std::string_view table) {
  std::vector<Address> out;
  size_t pos = 0;
  while (pos < table.size()) {
    size_t nl = table.find('\n', pos);
    // A last line without a newline runs to the end of the table; `pos` then lands one past it and
    // ends the loop.
    if (nl == std::string_view::npos) nl = table.size();
    const std::string_view line = table.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.size() > kMaxLine) return ErrInvalidInventory;
    const auto fields = splitBlanks(line);
    if (fields.empty()) continue;
    if (fields.size() != 6 || fields[0].size() != 32) return ErrInvalidInventory;
    std::array<uint8_t, 16> raw{};
    for (size_t i = 0; i < 16; ++i) {
      uint32_t byte = 0;
      if (!parseHex32(fields[0].substr(i * 2, 2), byte)) return ErrInvalidInventory;
      raw[i] = static_cast<uint8_t>(byte);
    }
    uint32_t index = 0, prefix = 0, scope = 0, flags = 0;
    if (!parseHex32(fields[1], index) || !parseHex32(fields[2], prefix) || !parseHex32(fields[3], scope) ||
        !parseHex32(fields[4], flags)) {
      return ErrInvalidInventory;
    }
    // Linux interface names have at most 15 characters, as IFNAMSIZ is 16 with the null.
    if (index == 0 || prefix > 128 || scope > 255 || flags > 255 || fields[5].size() > 15) {
      return ErrInvalidInventory;
    }
    // Scope 0 is global; a link-local entry carries 0x20. Such lines are well formed, so they are
    // skipped without an error.
    if (scope != 0 || (flags & kUnstableFlags) != 0 || !IsPublic(raw)) continue;
    out.push_back(Address::From(raw, std::string(fields[5]), static_cast<int>(prefix)));
  }
  return out;
}

Result<std::vector<Address>> NativeSource::Addresses(const base::Context& ctx) {
  if (Error err = ctx.Err()) return err;
  Result<std::string> table = Read ? Read() : readInet6();
  if (!table.ok()) return table.error();
  Result<std::vector<Address>> parsed = ParseAddresses(*table);
  if (!parsed.ok()) return parsed.error();
  Result<std::map<std::string, bool>> up = UpInterfaces ? UpInterfaces() : systemInterfaces();
  if (!up.ok()) return up.error();
  std::vector<Address> kept;
  for (Address& a : *parsed) {
    const auto it = up->find(a.Interface);
    // An interface missing from the map is treated like one that is down, which covers one that
    // vanished between the two reads.
    if (it != up->end() && it->second) kept.push_back(std::move(a));
  }
  // Checked again because the context may have ended during the reads; the caller then gets the
  // error and not the list.
  if (Error err = ctx.Err()) return err;
  return kept;
}

std::string EndpointURL(const Address& address, const Port& port) {
  const std::string host = "[" + address.IP + "]:" + std::to_string(port.Number);
  if (port.Scheme == "tcp") return host;
  return port.Scheme + "://" + host + "/";
}

Status Provider::Inspect(const base::Context& ctx) const {
  Status s;
  s.CheckedAt = (clock ? *clock : base::SystemClock()).Now();
  // Stays in force for each early return below; only the last step changes it.
  s.State = kUnavailable;
  if (ctx.Done()) {
    s.Reason = "cancelled";
    return s;
  }
  NativeSource native;
  Source& src = source ? *source : native;
  Result<std::vector<Address>> found = src.Addresses(ctx);
  if (!found.ok()) {
    s.Reason = "addresses_unavailable";
    return s;
  }
  for (const Address& a : *found) {
    // Repeats the filter of ParseAddresses because a given Source may return addresses that never
    // went through it.
    if (!IsPublic(a.Raw) || a.PrefixBits < 0 || a.PrefixBits > 128 || a.Interface.empty()) continue;
    if (std::find(s.Addresses.begin(), s.Addresses.end(), a) != s.Addresses.end()) continue;
    s.Addresses.push_back(a);
  }
  std::sort(s.Addresses.begin(), s.Addresses.end(), [](const Address& a, const Address& b) {
    // Compares the raw bytes, so the order is numeric and does not depend on how the text is
    // shortened.
    return std::tie(a.Raw, a.Interface, a.PrefixBits) < std::tie(b.Raw, b.Interface, b.PrefixBits);
  });
  if (s.Addresses.empty()) {
    s.Reason = "no_global_address";
    return s;
  }
  // From here on a failure leaves the addresses found in the Status; only the endpoints are
  // missing.
  if (ports == nullptr) {
    s.Reason = "ports_unavailable";
    return s;
  }
  Result<std::vector<Port>> listed = ports->Ports(ctx);
  if (!listed.ok()) {
    s.Reason = "ports_unavailable";
    return s;
  }
  if (listed->empty()) {
    s.Reason = "no_ports";
    return s;
  }
  std::vector<Port> unique;
  for (const Port& p : *listed) {
    // One invalid port rejects the whole list. No endpoint has been built yet, so none can be left
    // over.
    if (!validPort(p)) {
      s.Reason = "invalid_ports";
      return s;
    }
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
  }
  std::sort(unique.begin(), unique.end(),
            [](const Port& a, const Port& b) { return std::tie(a.Number, a.Scheme) < std::tie(b.Number, b.Scheme); });
  // Addresses are the outer loop, so the endpoints of one address stay together, ordered by port
  // number.
  for (const Address& a : s.Addresses) {
    for (const Port& p : unique) s.Endpoints.push_back(Endpoint{a, p, EndpointURL(a, p), "not_checked"});
  }
  if (ctx.Done()) {
    // A cancellation this late drops the endpoints but keeps the addresses.
    s.Endpoints.clear();
    s.Reason = "cancelled";
    return s;
  }
  s.State = kAvailable;
  s.Reason = "external_unverified";
  return s;
}

}  // namespace ipv6
