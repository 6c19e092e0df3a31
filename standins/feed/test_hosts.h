// The loopback ports the feed stand-in program serves and the test build of linkd trusts, by
// HostIndex, and those of the Cloudflare API stand-in and of the feed's stand-in for
// Cloudflare's edge: fixed (below the system's range of ephemeral ports) for the tests, each in a
// network of its own, or handed to both programs in CORVANE_TEST_PORTS by a local setup that
// runs beside other programs (scripts/page-dev).
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace feed {

inline const std::vector<uint16_t> kTestPorts = {20871, 20872, 20873, 20874, 20877};

// The Cloudflare API stand-in's port, on which the test build of linkd finds the API.
inline constexpr uint16_t kCloudflareAPIPort = 20875;
// Where the test build's Cloudflare probe reaches every public address: the test's stand-in
// for Cloudflare's edge in front of DSM.
inline constexpr uint16_t kCloudflareEdgePort = 20876;

struct TestPorts {
  std::vector<uint16_t> hosts = kTestPorts;  // by HostIndex
  uint16_t api = kCloudflareAPIPort;
  uint16_t edge = kCloudflareEdgePort;
};

// The fixed ports, or those CORVANE_TEST_PORTS names: the five hosts', the API's and the edge's,
// comma-separated, each 1 to 65535. Nothing when the variable is set but malformed.
inline std::optional<TestPorts> PortsFromEnvironment() {
  const char* set = std::getenv("CORVANE_TEST_PORTS");
  if (set == nullptr) return TestPorts{};
  std::vector<uint16_t> ports;
  std::string_view rest(set);
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    unsigned value = 0;
    const auto [at, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (item.empty() || ec != std::errc() || at != item.data() + item.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    ports.push_back(static_cast<uint16_t>(value));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (ports.size() != kTestPorts.size() + 2) return std::nullopt;
  TestPorts out;
  out.hosts.assign(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(kTestPorts.size()));
  out.api = ports[kTestPorts.size()];
  out.edge = ports[kTestPorts.size() + 1];
  return out;
}

}  // namespace feed
