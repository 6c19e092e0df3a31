// The probes of the network test: the router's external address (NAT-PMP, then UPnP IGD), a
// STUN binding request, a QUIC Initial to Cloudflare's edge, IPv6's default route, and DNS,
// HTTPS and the clock against the release hosts. Observe runs them side by side and returns
// by the context's end at the latest, with "unknown" for whatever had not answered. Probes
// keep no state; any number of Observe calls may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "nettest/report.h"

namespace nettest {

// Cloudflare's public STUN server and the edge its tunnels reach over QUIC.
inline constexpr const char* kStunHost = "stun.cloudflare.com";
inline constexpr uint16_t kStunPort = 3478;
inline constexpr const char* kQuicEdgeHost = "region1.v2.argotunnel.com";
inline constexpr uint16_t kQuicEdgePort = 7844;
inline constexpr const char* kSSDPGroup = "239.255.255.250";
inline constexpr uint16_t kSSDPPort = 1900;

struct Targets {
  std::string StunHost = kStunHost;
  uint16_t StunPort = kStunPort;
  std::string QuicHost = kQuicEdgeHost;
  uint16_t QuicPort = kQuicEdgePort;
  // Where the M-SEARCH goes: the multicast group, or a router's own address.
  std::string SSDPAddress = kSSDPGroup;
  uint16_t SSDPPort = kSSDPPort;
  // The NAT-PMP gateway; empty: the default IPv4 route's.
  std::string NatPMPGateway;
  // The hosts linkd reaches anyway, tried in order until one answers.
  std::vector<std::string> ReleaseURLs = {"https://api.github.com/", "https://github.com/",
                                          "https://pkgs.tailscale.com/"};
  std::vector<std::string> ConnectTo;  // libcurl CONNECT_TO entries (the test build's)
  std::string CABundle;                // empty: the system's authorities
  std::string IPv6Routes = "/proc/net/ipv6_route";
  // The name servers that find the STUN server and the edge ("a.b.c.d[:port],..."); empty: the
  // system's (resolv.conf).
  std::string NameServers;
};

struct Timings {
  std::chrono::milliseconds Echo{2000};      // the IPv6 gateway's echo reply
  std::chrono::milliseconds Exchange{3000};  // one UDP question (STUN, QUIC, NAT-PMP, SSDP)
  std::chrono::milliseconds HTTP{5000};      // one HTTPS request, one UPnP request
  std::chrono::seconds ClockSkew{60};        // how far the Date header may be off
};

// The IPv6 side of the observations from the kernel's route table text (dest, prefix, source,
// source prefix, next hop, metric, counters, flags, interface): the default route's gateway
// and interface, or why there is none. Exposed for tests.
struct DefaultRoute {
  std::string Gateway;    // RFC 5952 text
  std::string Interface;  // where a link-local gateway lives
};
base::Result<DefaultRoute> ParseDefaultRoute(std::string_view table);

// The Date header's time ("Sun, 06 Nov 1994 08:49:37 GMT", RFC 9110's preferred form).
base::Result<base::Time> ParseHTTPDate(std::string_view text);

// Runs every probe; never returns after `ctx` ends by more than a moment.
Observations Observe(const base::Context& ctx, const Targets& targets, const Timings& timings,
                     const base::Clock& clock);

}  // namespace nettest
