// The fixed loopback ports the feed stand-in program serves and the test build of linkd
// trusts, by HostIndex, and that of the Cloudflare API stand-in. Below the system's range of
// ephemeral ports.
#pragma once

#include <cstdint>
#include <vector>

namespace feed {

inline const std::vector<uint16_t> kTestPorts = {20871, 20872, 20873, 20874, 20877};

// The Cloudflare API stand-in's port, on which the test build of linkd finds the API.
inline constexpr uint16_t kCloudflareAPIPort = 20875;
// Where the test build's Cloudflare probe reaches every public address: the test's stand-in
// for Cloudflare's edge in front of DSM.
inline constexpr uint16_t kCloudflareEdgePort = 20876;

}  // namespace feed
