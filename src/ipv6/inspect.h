// IPv6 inspection: which stable, globally routable unicast addresses the device has on
// interfaces that are up, and the endpoint URLs of the service ports on them. It never
// contacts the network. Inspection keeps no state between calls; any number may run at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace ipv6 {

namespace json = base::json;

struct Address {
  std::string IP;  // RFC 5952 text
  std::string Interface;
  int PrefixBits = 0;
  std::array<uint8_t, 16> Raw{};  // the address itself; not part of the JSON form

  bool operator==(const Address& o) const {
    return Raw == o.Raw && Interface == o.Interface && PrefixBits == o.PrefixBits;
  }
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("ip", self.IP, json::kAlways);
    field("interface", self.Interface, json::kAlways);
    field("prefixBits", self.PrefixBits, json::kAlways);
  }
  static Address From(const std::array<uint8_t, 16>& raw, std::string interface, int prefix_bits);
};

struct Port {
  int Number = 0;
  std::string Scheme;
  bool operator==(const Port&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("number", self.Number, json::kAlways);
    field("scheme", self.Scheme, json::kAlways);
  }
};

struct Endpoint {
  ipv6::Address Address;
  ipv6::Port Port;
  std::string URL;
  std::string Reachability;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("address", self.Address, json::kAlways);
    field("port", self.Port, json::kAlways);
    field("url", self.URL, json::kAlways);
    field("reachability", self.Reachability, json::kAlways);
  }
};

inline constexpr const char* kAvailable = "available";
inline constexpr const char* kUnavailable = "unavailable";

struct Status {
  std::string State;
  std::string Reason;
  std::vector<Address> Addresses;
  std::vector<Endpoint> Endpoints;
  base::Time CheckedAt;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("state", self.State, json::kAlways);
    field("reason", self.Reason, json::kAlways);
    field("addresses", self.Addresses, json::kAlways);
    field("endpoints", self.Endpoints, json::kAlways);
    field("checkedAt", self.CheckedAt, json::kAlways);
  }
};

// Whether the address is globally routable unicast: in 2000::/3 and outside 2001::/23,
// 2001:db8::/32, 2002::/16 and 3fff::/20.
bool IsPublic(const std::array<uint8_t, 16>& ip);

// Parses the kernel's address table ("/proc/net/if_inet6") and keeps the global, stable,
// public addresses in table order. A malformed line fails the whole table with
// "invalid IPv6 address inventory".
base::Result<std::vector<Address>> ParseAddresses(std::string_view table);

class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<std::vector<Address>> Addresses(const base::Context& ctx) = 0;
};

class PortSource {
 public:
  virtual ~PortSource() = default;
  virtual base::Result<std::vector<Port>> Ports(const base::Context& ctx) = 0;
};

// The running system: the kernel's address table, on interfaces that are up and not loopback.
class NativeSource : public Source {
 public:
  std::function<base::Result<std::string>()> Read;                            // default: /proc/net/if_inet6
  std::function<base::Result<std::map<std::string, bool>>()> UpInterfaces;  // default: the system's interfaces
  base::Result<std::vector<Address>> Addresses(const base::Context& ctx) override;
};

// The inspector. A null source means the native one; a null port source gives
// "ports_unavailable".
struct Provider {
  Source* source = nullptr;
  PortSource* ports = nullptr;
  const base::Clock* clock = nullptr;
  Status Inspect(const base::Context& ctx) const;
};

// The endpoint URL of a port on an address.
std::string EndpointURL(const Address& address, const Port& port);

}  // namespace ipv6
