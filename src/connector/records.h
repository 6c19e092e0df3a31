// The records that cross every part of the system: connect requests, per-provider and
// combined statuses, port mappings, endpoints and check results. Their JSON form is the wire
// format between linkd and app, key by key. Plain values; copy freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace connector {

namespace json = base::json;

struct PortMapping {
  int LocalPort = 0;
  std::string Protocol;
  int PublicPort = 0;

  bool operator==(const PortMapping&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("localPort", self.LocalPort, json::kAlways);
    field("protocol", self.Protocol, json::kAlways);
    field("publicPort", self.PublicPort, json::kAlways);
  }
};

struct Endpoint {
  std::string URL;
  bool Public = false;
  int LocalPort = 0;

  bool operator==(const Endpoint&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("url", self.URL, json::kAlways);
    field("public", self.Public, json::kAlways);
    field("localPort", self.LocalPort, json::kAlways);
  }
};

// Provider ids, in the fixed order in which they are always handled.
inline constexpr const char* kCloudflare = "cloudflare";
inline constexpr const char* kTailscale = "tailscale";
inline constexpr const char* kIPv6 = "ipv6";
inline constexpr const char* kNetBird = "netbird";
inline constexpr const char* kProviders[] = {kCloudflare, kTailscale, kIPv6, kNetBird};

// What a connection is asked to be: the fields a connect request and a provider's saved
// settings share. Each keeps its own JSON form (they differ in keys, order and omissions).
struct ConnectionOptions {
  std::vector<std::string> LoginOrigins;
  std::string LoginServer;
  std::string LoginOrigin;
  std::string ManagementURL;
  bool ConfirmManagementPolicy = false;
  // Absent means every service; a present but empty list is a different request (refused
  // where services are chosen), so it is kept as it came.
  std::optional<std::vector<std::string>> ServiceIDs;
  std::string Mode;
  std::string Subdomain;
  std::vector<PortMapping> Mappings;
  bool Funnel = false;
  bool ConfirmExposure = false;
  std::string Token;
  std::string Hostname;

  bool operator==(const ConnectionOptions&) const = default;
};

// A connect request as the control socket carries it.
struct Request : ConnectionOptions {
  std::string Provider;  // "" means the default provider (ConnectProvider)

  bool operator==(const Request&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("loginOrigins", self.LoginOrigins, json::kOmitEmpty);
    field("loginServer", self.LoginServer, json::kOmitEmpty);
    field("loginOrigin", self.LoginOrigin, json::kOmitEmpty);
    field("managementUrl", self.ManagementURL, json::kOmitEmpty);
    field("confirmManagementPolicy", self.ConfirmManagementPolicy, json::kOmitEmpty);
    field("serviceIds", self.ServiceIDs, json::kOmitEmpty);
    field("mode", self.Mode, json::kOmitEmpty);
    field("subdomain", self.Subdomain, json::kOmitEmpty);
    field("provider", self.Provider, json::kOmitEmpty);
    field("mappings", self.Mappings, json::kOmitEmpty);
    field("funnel", self.Funnel, json::kOmitEmpty);
    field("confirmExposure", self.ConfirmExposure, json::kOmitEmpty);
    field("token", self.Token, json::kAlways);
    field("hostname", self.Hostname, json::kAlways);
  }
};

// State words of a Status.
inline constexpr const char* kStateDisconnected = "disconnected";
inline constexpr const char* kStateConnecting = "connecting";
inline constexpr const char* kStateNeedsLogin = "needs-login";
inline constexpr const char* kStateNeedsMachineAuth = "needs-machine-auth";
inline constexpr const char* kStateConnected = "connected";
inline constexpr const char* kStateDisconnecting = "disconnecting";
inline constexpr const char* kStateStopping = "stopping";
inline constexpr const char* kStateUnknown = "unknown";
inline constexpr const char* kStateFailed = "failed";
// The phase of a provider whose Forget job runs (state "disconnecting").
inline constexpr const char* kPhaseForgetting = "forgetting";

// The provider name of a combined status.
inline constexpr const char* kProviderMultiple = "multiple";

// The state of one provider, or of all of them (Provider "multiple", one entry per provider
// in Connections).
// What a Forget removed on this device, and where the device stays listed because a remote
// step (a logout, a removal from a management server) could not be done or is not offered.
struct Forgot {
  std::vector<std::string> Removed;
  std::vector<std::string> ListedElsewhere;

  bool operator==(const Forgot&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("removed", self.Removed, json::kAlways);
    field("listedElsewhere", self.ListedElsewhere, json::kAlways);
  }
};

struct Status {
  uint64_t AttemptID = 0;
  std::string Phase;
  base::Time StartedAt;
  base::Time Deadline;
  std::string UserCode;
  std::vector<std::string> LoginOrigins;
  bool NetworkReady = false;
  std::string NetBirdFQDN;
  std::string LoginServer;
  std::string LoginOrigin;
  std::string LoginDeadline;
  std::vector<std::string> TailscaleIPs;
  std::string NetBirdIP;
  std::string ManagementURL;
  std::vector<std::string> ServiceIDs;
  std::vector<Status> Connections;
  std::string KnownLimitation;
  std::string Mode;
  bool FunnelRequested = false;
  std::vector<Endpoint> Endpoints;
  bool LoggedIn = false;
  std::string Tailnet;
  std::string MagicDNS;
  std::string LoginURL;
  bool Funnel = false;
  std::vector<PortMapping> Mappings;
  uint64_t Generation = 0;  // selection generation inside linkd; never part of the JSON form
  std::string Provider;
  std::string State;
  std::string Code;
  bool Simulation = false;
  std::string ShareURL;
  bool ExternalVerified = false;
  std::string ShareAcceptance;
  std::string Hostname;
  std::optional<int> PeersOnline;  // written (also as 0) only when known
  bool Saved = false;  // the provider keeps something here that Forget would remove
  std::optional<connector::Forgot> Forgot;  // what the last Forget (or identity switch) did

  bool operator==(const Status&) const = default;

  // True when this status, or any entry of Connections, is "disconnecting".
  bool Stopping() const;

  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("attemptId", self.AttemptID, json::kOmitEmpty);
    field("phase", self.Phase, json::kOmitEmpty);
    field("startedAt", self.StartedAt, json::kAlways);
    field("deadline", self.Deadline, json::kAlways);
    field("userCode", self.UserCode, json::kOmitEmpty);
    field("loginOrigins", self.LoginOrigins, json::kOmitEmpty);
    field("networkReady", self.NetworkReady, json::kAlways);
    field("netbirdFQDN", self.NetBirdFQDN, json::kOmitEmpty);
    field("loginServer", self.LoginServer, json::kOmitEmpty);
    field("loginOrigin", self.LoginOrigin, json::kOmitEmpty);
    field("loginDeadline", self.LoginDeadline, json::kOmitEmpty);
    field("tailscaleIPs", self.TailscaleIPs, json::kOmitEmpty);
    field("netbirdIP", self.NetBirdIP, json::kOmitEmpty);
    field("managementUrl", self.ManagementURL, json::kOmitEmpty);
    field("serviceIds", self.ServiceIDs, json::kOmitEmpty);
    field("connections", self.Connections, json::kOmitEmpty);
    field("knownLimitation", self.KnownLimitation, json::kOmitEmpty);
    field("mode", self.Mode, json::kOmitEmpty);
    field("funnelRequested", self.FunnelRequested, json::kAlways);
    field("endpoints", self.Endpoints, json::kOmitEmpty);
    field("loggedIn", self.LoggedIn, json::kAlways);
    field("tailnet", self.Tailnet, json::kOmitEmpty);
    field("magicDNS", self.MagicDNS, json::kOmitEmpty);
    field("loginUrl", self.LoginURL, json::kOmitEmpty);
    field("funnel", self.Funnel, json::kAlways);
    field("mappings", self.Mappings, json::kOmitEmpty);
    field("provider", self.Provider, json::kAlways);
    field("state", self.State, json::kAlways);
    field("code", self.Code, json::kOmitEmpty);
    field("simulation", self.Simulation, json::kAlways);
    field("shareUrl", self.ShareURL, json::kAlways);
    field("externalVerified", self.ExternalVerified, json::kAlways);
    field("shareAcceptance", self.ShareAcceptance, json::kAlways);
    field("hostname", self.Hostname, json::kAlways);
    field("peersOnline", self.PeersOnline, json::kOmitEmpty);
    field("saved", self.Saved, json::kAlways);
    field("forgot", self.Forgot, json::kOmitEmpty);
  }
};

// The providers a disconnect still covers: the Provider of every Connections entry in state
// "disconnecting", in list order; when there is none and the status itself is
// "disconnecting", its own Provider alone.
std::vector<std::string> stopping(const Status& status);

// Check states.
inline constexpr const char* kCheckNotChecked = "not-checked";
inline constexpr const char* kCheckChecking = "checking";
inline constexpr const char* kCheckOK = "ok";
inline constexpr const char* kCheckFailed = "failed";

struct CheckResult {
  std::string Provider;
  std::string State;
  std::string Code;
  bool ExternalVerified = false;
  std::string CheckedAt;
  int Attempts = 0;

  bool operator==(const CheckResult&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("provider", self.Provider, json::kAlways);
    field("state", self.State, json::kAlways);
    field("code", self.Code, json::kOmitEmpty);
    field("externalVerified", self.ExternalVerified, json::kAlways);
    field("checkedAt", self.CheckedAt, json::kOmitEmpty);
    field("attempts", self.Attempts, json::kOmitEmpty);
  }
};

// The body of "/disconnect", "/forget" and "/check" on the control socket.
struct ProviderSelector {
  std::string Provider;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("provider", self.Provider, json::kAlways);
  }
};

// The provider a connect request concerns: the one it names, or "cloudflare" when it names
// none. (A disconnect naming none means every provider; the app refuses a connect naming none.)
std::string ConnectProvider(const Request& request);

// True for exactly the four provider ids.
bool Checkable(std::string_view provider);

}  // namespace connector
