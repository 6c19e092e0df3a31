// Whether the platform's privileged helper is present, approved, trustworthy and alive, for the
// app's "integration.status": its approval record, its runtime directory and socket, each
// examined without following links and trusted only when root owns it, and a health handshake
// with a fresh nonce over the socket. Reads only; a Client holds only its settings and is safe
// from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace helper {

namespace json = base::json;

extern const base::Error ErrUntrustedHelperState;  // "untrusted helper state"

// The package build the helper serves.
struct Inventory {
  std::string Package;
  std::string Version;
  int64_t Protocol = 0;
  std::string PayloadDigest;
  std::string RegistryDigest;

  bool Valid() const;
  bool operator==(const Inventory&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("package", self.Package, json::kRequired);
    field("version", self.Version, json::kRequired);
    field("protocol", self.Protocol, json::kRequired);
    field("payloadDigest", self.PayloadDigest, json::kRequired);
    field("registryDigest", self.RegistryDigest, json::kRequired);
  }
};

// "approval.json".
struct Approval {
  Inventory Inv;
  bool Enabled = false;
  std::optional<bool> Residual;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("inventory", self.Inv, json::kRequired);
    field("enabled", self.Enabled, json::kRequired);
    field("residual", self.Residual, json::kOmitEmpty);
  }
};

// The answer of "integration.status".
struct State {
  std::string StateName;
  std::string Reason;
  std::string PackageRunning = "unknown";
  std::string Scheduler = "not-probed";
  std::string Cleanup;
  bool operator==(const State&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("state", self.StateName, json::kAlways);
    field("reason", self.Reason, json::kAlways);
    field("packageRunning", self.PackageRunning, json::kAlways);
    field("scheduler", self.Scheduler, json::kAlways);
    field("cleanup", self.Cleanup, json::kOmitEmpty);
  }
};

// The probe's messages, one JSON text each way.
struct ProbeRequest {
  Inventory Inv;
  std::string Op;
  std::string Nonce;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("inventory", self.Inv, json::kRequired);
    field("op", self.Op, json::kRequired);
    field("nonce", self.Nonce, json::kRequired);
  }
};
struct ProbeResponse {
  Inventory Inv;
  std::string Nonce;
  bool OK = false;
  std::string Error;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("inventory", self.Inv, json::kRequired);
    field("nonce", self.Nonce, json::kRequired);
    field("ok", self.OK, json::kRequired);
    field("error", self.Error, json::kOmitEmpty);
  }
};

// `path`, not followed if a link, is owned by `owner`, writable by neither group nor others,
// and a directory (or a regular file); ErrUntrustedHelperState otherwise, or the error of
// looking at it.
base::Error protectedPath(const std::string& path, uid_t owner, bool directory);

// "approval.json" of `dir`: errors of reaching it as they are (a missing one does not exist),
// ErrUntrustedHelperState for anything that is not a trusted, valid record.
base::Result<Approval> readRecord(const std::string& dir, uid_t owner);

// The peer of a connected unix socket runs as root; ErrUntrustedHelperState otherwise.
base::Error RootPeer(int fd);

class Client {
 public:
  // The paths of `inventory`'s package: "/var/lib/velmora-<package>" and
  // "/run/velmora-helper-<package>", owned by root, peers checked with RootPeer.
  explicit Client(Inventory inventory);

  Inventory Inv;
  std::string ApprovalDir;
  std::string RuntimeDir;
  uid_t Owner = 0;
  std::function<base::Error(int fd)> PeerCheck;

  State Status(const base::Context& ctx) const;
  // The health handshake over `socket`, within a second: ("ready", "live-handshake") or why not.
  std::pair<std::string, std::string> probe(const base::Context& ctx, const std::string& socket) const;
};

}  // namespace helper
