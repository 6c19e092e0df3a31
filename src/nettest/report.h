// What a run of the network test saw, and what it means for each provider: the findings'
// codes, a verdict per provider with its reason, and one recommendation. Plain values and a
// pure judgement; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace nettest {

namespace json = base::json;

// The states of the test.
inline constexpr const char* kNotRun = "not-run";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kDone = "done";

// The findings' codes.
inline constexpr const char* kCGNAT = "cgnat";
inline constexpr const char* kDoubleNAT = "double_nat";
inline constexpr const char* kUDPBlocked = "udp_blocked";
inline constexpr const char* kNoIPv6Route = "no_ipv6_route";
inline constexpr const char* kDNSUnavailable = "dns_unavailable";
inline constexpr const char* kClockSkew = "clock_skew";
inline constexpr const char* kHTTPSUnavailable = "https_unavailable";

// The verdicts.
inline constexpr const char* kWorks = "works";
inline constexpr const char* kRelaysOnly = "relays only";
inline constexpr const char* kWillNotWork = "will not work";
inline constexpr const char* kMayWork = "may work";
inline constexpr const char* kUnknownVerdict = "unknown";

// One probe's answer: "yes", "no" or "unknown" (it could not tell, and `Detail` says why).
enum class Seen { kUnknown, kYes, kNo };

struct Observations {
  // The router's external IPv4 address, through "nat-pmp" or "upnp"; empty with the reason.
  std::string RouterAddress;
  std::string RouterVia;
  std::string RouterDetail;
  // The address and port the internet sees (STUN); `UDP` is whether the answer came.
  std::string PublicAddress;
  Seen UDP = Seen::kUnknown;
  std::string UDPDetail;
  // Cloudflare's edge answered a QUIC Initial on UDP 7844.
  Seen QUIC = Seen::kUnknown;
  std::string QUICDetail;
  // A global IPv6 address; a default IPv6 route whose gateway answers an echo.
  Seen IPv6Address = Seen::kUnknown;
  Seen IPv6Route = Seen::kUnknown;
  std::string IPv6Detail;
  // The release hosts: their names resolve, one answers HTTPS on TCP 443, the clock agrees.
  Seen DNS = Seen::kUnknown;
  Seen HTTPS = Seen::kUnknown;
  std::string HTTPSDetail;
  Seen Clock = Seen::kUnknown;
  std::string ClockDetail;
};

struct Check {
  std::string Name;   // "router", "udp", "quic", "ipv6", "dns", "https", "clock"
  std::string State;  // "ok", "failed", "unknown"
  std::string Detail;
  bool operator==(const Check&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("name", self.Name, json::kAlways);
    field("state", self.State, json::kAlways);
    field("detail", self.Detail, json::kAlways);
  }
};

struct Verdict {
  std::string Provider;  // "tailscale", "netbird", "cloudflare", "ipv6"
  std::string Value;     // one of the verdicts above
  std::string Reason;
  bool operator==(const Verdict&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("provider", self.Provider, json::kAlways);
    field("verdict", self.Value, json::kAlways);
    field("reason", self.Reason, json::kAlways);
  }
};

struct Report {
  std::string State = kNotRun;
  std::string StartedAt;   // RFC 3339, UTC; empty before the first run
  std::string FinishedAt;  // of the last finished run; empty until one finished
  std::vector<std::string> Codes;
  std::vector<Check> Checks;
  std::vector<Verdict> Providers;
  std::string Recommendation;
  bool operator==(const Report&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("state", self.State, json::kAlways);
    field("startedAt", self.StartedAt, json::kAlways);
    field("finishedAt", self.FinishedAt, json::kAlways);
    field("codes", self.Codes, json::kAlways);
    field("checks", self.Checks, json::kAlways);
    field("providers", self.Providers, json::kAlways);
    field("recommendation", self.Recommendation, json::kAlways);
  }
};

// The codes, checks, verdicts and recommendation of `seen` (state and times left alone).
Report Judge(const Observations& seen);

// Whether a dotted IPv4 address (a port after ":" is ignored) is in 100.64.0.0/10, or in
// 10/8, 172.16/12 or 192.168/16.
bool IsSharedAddress(const std::string& address);
bool IsPrivateAddress(const std::string& address);

}  // namespace nettest
