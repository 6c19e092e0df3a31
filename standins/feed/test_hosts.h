// The fixed loopback ports the feed stand-in program serves and the test build of linkd
// trusts, by HostIndex. Below the system's range of ephemeral ports.
#pragma once

#include <cstdint>
#include <vector>

namespace feed {

inline const std::vector<uint16_t> kTestPorts = {20871, 20872, 20873, 20874};

}  // namespace feed
