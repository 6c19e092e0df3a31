/*
 * Turns one set of observations into the codes, checks, verdicts and advice of a report, without
 * I/O or stored state. Judge collects the finding codes first and then reads them back for the
 * router check, the NAT wording and the recommendation, so the codes must be complete before those
 * steps. blocker decides once whether DNS, the clock or HTTPS stops a sign-in; the Tailscale,
 * NetBird and Cloudflare verdicts share its answer, while the IPv6 verdict does not use it.
 */
#include "nettest/report.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

namespace nettest {
namespace {

std::optional<uint32_t> ipv4(const std::string& address) {
  const std::string host = address.substr(0, address.find(':'));
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool inNet(const std::string& address, uint32_t net, int bits) {
  const std::optional<uint32_t> a = ipv4(address);
  const uint32_t mask = ~uint32_t{0} << (32 - bits);
  return a && (*a & mask) == net;
}

// Without a colon, find returns npos and substr keeps the whole text.
std::string hostOf(const std::string& address) { return address.substr(0, address.find(':')); }

const char* stateOf(Seen s) { return s == Seen::kYes ? "ok" : s == Seen::kNo ? "failed" : "unknown"; }

// Codes stay in the order they were first added; a repeated one is dropped.
void addCode(Report& r, const char* code) {
  if (std::find(r.Codes.begin(), r.Codes.end(), code) == r.Codes.end()) r.Codes.emplace_back(code);
}

bool has(const Report& r, const char* code) {
  return std::find(r.Codes.begin(), r.Codes.end(), code) != r.Codes.end();
}

// Why no provider's client can sign in from here, or "" when nothing stops them; `unknown` is
// set when the release hosts could not be tested at all.
std::string blocker(const Observations& s, bool& unknown) {
  unknown = false;
  // The first failure found gives the reason, so when both DNS and HTTPS failed only DNS is named.
  if (s.DNS == Seen::kNo) return "the NAS cannot resolve the providers' server names";
  if (s.Clock == Seen::kNo) return "the NAS's clock is wrong, so every sign-in over TLS fails";
  if (s.HTTPS == Seen::kNo) return "no HTTPS connection (TCP 443) leaves this network";
  // Reached only when none of the three said no. An unknown clock alone blocks nothing.
  if (s.DNS == Seen::kUnknown || s.HTTPS == Seen::kUnknown) {
    unknown = true;
    return "the test could not reach the providers' hosts in time";
  }
  return "";
}

}  // namespace

bool IsSharedAddress(const std::string& address) { return inNet(address, 0x64400000, 10); }

bool IsPrivateAddress(const std::string& address) {
  return inNet(address, 0x0a000000, 8) || inNet(address, 0xac100000, 12) || inNet(address, 0xc0a80000, 16);
}

Report Judge(const Observations& s) {
  Report r;
  // The codes, in the order the checks are listed.
  std::string router_detail = s.RouterDetail;
  // With no router address there is nothing to classify: the probe's own detail is kept and no NAT
  // code is added.
  if (!s.RouterAddress.empty()) {
    router_detail = "the router's external address is " + s.RouterAddress + " (" + s.RouterVia + ")";
    if (IsSharedAddress(s.RouterAddress)) {
      addCode(r, kCGNAT);
      router_detail += ", an address of carrier-grade NAT: the internet provider translates it again";
    } else if (IsPrivateAddress(s.RouterAddress)) {
      addCode(r, kDoubleNAT);
      router_detail += ", a private address: another router stands between it and the internet";
    } else if (!s.PublicAddress.empty() && hostOf(s.PublicAddress) != s.RouterAddress) {
      addCode(r, kDoubleNAT);
      router_detail +=
          ", but the internet sees " + hostOf(s.PublicAddress) + ": another NAT stands in between";
    }
  }
  // One code stands for both UDP probes, so a blocked QUIC port alone raises it. The verdicts
  // below read the two probes themselves, not this code.
  if (s.UDP == Seen::kNo || s.QUIC == Seen::kNo) addCode(r, kUDPBlocked);
  if (s.IPv6Address == Seen::kNo || s.IPv6Route == Seen::kNo) addCode(r, kNoIPv6Route);
  if (s.DNS == Seen::kNo) addCode(r, kDNSUnavailable);
  // Without names HTTPS cannot be judged, so a DNS failure is listed alone.
  if (s.DNS != Seen::kNo && s.HTTPS == Seen::kNo) addCode(r, kHTTPSUnavailable);
  if (s.Clock == Seen::kNo) addCode(r, kClockSkew);

  // Depends on the NAT codes added above; it must stay after them.
  const Seen router = s.RouterAddress.empty()                  ? Seen::kUnknown
                      : (has(r, kCGNAT) || has(r, kDoubleNAT)) ? Seen::kNo
                                                               : Seen::kYes;
  const std::string udp_detail =
      s.UDP == Seen::kYes ? "outbound UDP works; the internet sees " + s.PublicAddress : s.UDPDetail;
  // The route counts only once a global address was seen; while the address is unknown, so is the
  // check.
  const Seen v6 = s.IPv6Address == Seen::kNo    ? Seen::kNo
                  : s.IPv6Address == Seen::kYes ? s.IPv6Route
                                                : Seen::kUnknown;
  const std::string v6_detail =
      s.IPv6Address == Seen::kNo ? "the NAS has no global IPv6 address" : s.IPv6Detail;
  // DNS has no detail of its own, so an unknown result borrows the HTTPS one.
  const std::string dns_detail = s.DNS == Seen::kNo    ? "the release hosts' names do not resolve"
                                 : s.DNS == Seen::kYes ? "the release hosts' names resolve"
                                                       : s.HTTPSDetail;
  r.Checks = {{"router", stateOf(router), router_detail}, {"udp", stateOf(s.UDP), udp_detail},
              {"quic", stateOf(s.QUIC), s.QUICDetail},    {"ipv6", stateOf(v6), v6_detail},
              {"dns", stateOf(s.DNS), dns_detail},        {"https", stateOf(s.HTTPS), s.HTTPSDetail},
              {"clock", stateOf(s.Clock), s.ClockDetail}};

  // `blocked` is also non-empty when the hosts were merely untested; `unknown` then turns "will
  // not work" into "unknown".
  bool unknown = false;
  const std::string blocked = blocker(s, unknown);
  const std::string blocked_verdict = unknown ? kUnknownVerdict : kWillNotWork;
  // Only extends the reason of a direct connection; NAT does not lower the verdict.
  const std::string nat = has(r, kCGNAT)       ? "; behind carrier-grade NAT some connections need a relay"
                          : has(r, kDoubleNAT) ? "; behind a double NAT some connections need a relay"
                                               : "";
  for (const char* id : {"tailscale", "netbird"}) {
    Verdict v{id, kWorks, ""};
    if (!blocked.empty()) {
      v.Value = blocked_verdict;
      v.Reason = blocked;
    } else if (s.UDP == Seen::kNo) {
      v.Value = kRelaysOnly;
      v.Reason = "outbound UDP is blocked, so every connection goes through the provider's relays (slower)";
    } else if (s.UDP == Seen::kUnknown) {
      v.Value = kUnknownVerdict;
      v.Reason = "whether UDP gets out could not be told: " + s.UDPDetail;
    } else {
      v.Reason = "outbound UDP works, so devices can connect directly" + nat;
    }
    r.Providers.push_back(std::move(v));
  }
  {
    // The QUIC result only picks the reason: the tunnel can fall back to TCP, so nothing but a
    // blocked sign-in changes "works".
    Verdict v{"cloudflare", kWorks, ""};
    if (!blocked.empty()) {
      v.Value = blocked_verdict;
      v.Reason = blocked;
    } else if (s.QUIC == Seen::kYes) {
      v.Reason = "Cloudflare's edge answers QUIC on UDP 7844; the tunnel needs nothing inbound";
    } else if (s.QUIC == Seen::kNo) {
      v.Reason = "UDP 7844 is blocked, so the tunnel runs over TCP (HTTP/2); it needs nothing inbound";
    } else {
      v.Reason = "HTTPS gets out; whether QUIC does could not be told, and the tunnel falls back to TCP";
    }
    r.Providers.push_back(std::move(v));
  }
  {
    // Never rises above "may work", because a test from inside cannot show whether the router
    // admits inbound connections.
    Verdict v{"ipv6", kMayWork, ""};
    if (s.IPv6Address == Seen::kNo) {
      v.Value = kWillNotWork;
      v.Reason = "the NAS has no global IPv6 address";
    } else if (s.IPv6Route == Seen::kNo) {
      v.Value = kWillNotWork;
      v.Reason = s.IPv6Detail.empty() ? "no default IPv6 route leads out of this network" : s.IPv6Detail;
    } else if (s.IPv6Address == Seen::kUnknown) {
      v.Value = kUnknownVerdict;
      v.Reason = s.IPv6Detail.empty() ? "the test ended before the NAS's IPv6 was seen" : s.IPv6Detail;
    } else if (s.IPv6Route == Seen::kUnknown) {
      v.Reason = "the NAS has a global IPv6 address, but its route could not be tested (" + s.IPv6Detail +
                 "): check it from outside";
    } else {
      v.Reason =
          "the NAS has a global IPv6 address and a working route; whether the router lets connections in "
          "shows only from outside: check it from outside";
    }
    r.Providers.push_back(std::move(v));
  }

  // The first match wins. The clock comes before DNS here, while blocker names DNS first, so with
  // both failed the advice and the verdicts' reasons speak of different causes.
  if (s.Clock == Seen::kNo) {
    r.Recommendation =
        "Correct the NAS's clock (Control Panel > Regional Options > Time, with a time server) "
        "before connecting any provider.";
  } else if (s.DNS == Seen::kNo) {
    r.Recommendation =
        "Give the NAS a working DNS server (Control Panel > Network) before connecting any provider.";
  } else if (s.HTTPS == Seen::kNo) {
    r.Recommendation = "This network lets no HTTPS out: ask its administrator to allow outbound TCP 443.";
  } else if (unknown) {
    r.Recommendation = "The test could not finish: test this network again.";
  } else if (s.UDP == Seen::kNo) {
    r.Recommendation =
        "Use Cloudflare Tunnel: outbound UDP is blocked, so Tailscale and NetBird would only run "
        "through relays.";
  } else if (has(r, kCGNAT) || has(r, kDoubleNAT)) {
    r.Recommendation =
        "Use Tailscale, NetBird or Cloudflare Tunnel: no inbound IPv4 connection can reach the NAS "
        "on this network.";
  } else if (s.IPv6Address == Seen::kYes && s.IPv6Route != Seen::kNo) {
    // An untested route still earns the IPv6 hint; only a failed one drops it.
    r.Recommendation =
        "Tailscale or NetBird for your own devices, Cloudflare Tunnel for a public name; direct IPv6 "
        "may work too once checked from outside.";
  } else {
    r.Recommendation = "Tailscale or NetBird for your own devices, Cloudflare Tunnel for a public name.";
  }
  return r;
}

}  // namespace nettest
