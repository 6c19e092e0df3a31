/*
 * Reduces the condition of the helper to one State with a reason. Status reads the approval record
 * first, then checks the runtime directory and its socket, and last lets probe exchange one JSON
 * line each way with the listening process. The first failed check decides the answer, except that
 * a missing record or runtime is remembered and reported only after the later checks. A missing
 * path must therefore stay distinguishable from an untrusted one, which is why system errors are
 * passed on unchanged.
 */
#include "helper/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <re2/re2.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"

namespace helper {

using base::Error;
using base::Result;

const Error ErrUntrustedHelperState = base::NewError("untrusted helper state");

namespace {

constexpr size_t kRecordLimit = 4096;
// Counts the newline too: an answer of 4097 bytes is accepted, one of 4098 ends the probe.
constexpr size_t kResponseLimit = 4097;
constexpr std::chrono::seconds kProbeLimit{1};

// Mode 0755 passes and 0775 does not, since group or others could then change the content.
bool trustedMode(const struct stat& st, uid_t owner) {
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

State state(std::string name, std::string reason, std::string cleanup = "") {
  State s;
  s.StateName = std::move(name);
  s.Reason = std::move(reason);
  s.Cleanup = std::move(cleanup);
  return s;
}

}  // namespace

// The package pattern admits no slash or dot, so the directory names built from it stay single
// path components. A version is one to four dotted numbers and a four-digit suffix: "1.2.3-0004"
// matches, "1.2.3-4" does not.
bool Inventory::Valid() const {
  static const re2::RE2 kPackage("^[A-Za-z][A-Za-z0-9]{1,63}$");
  static const re2::RE2 kVersion(R"(^\d+(\.\d+){0,3}-\d{4}$)");
  static const re2::RE2 kDigest("^[a-f0-9]{64}$");
  return re2::RE2::FullMatch(Package, kPackage) && re2::RE2::FullMatch(Version, kVersion) && Protocol > 0 &&
         re2::RE2::FullMatch(PayloadDigest, kDigest) && re2::RE2::FullMatch(RegistryDigest, kDigest);
}

// lstat does not follow a symbolic link, so a link is neither a directory nor a regular file here
// and is refused even when its target would pass.
Error protectedPath(const std::string& path, uid_t owner, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::SysError("stat " + path, errno);
  if (!trustedMode(st, owner) || (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
    return ErrUntrustedHelperState;
  }
  return base::OK();
}

Result<Approval> readRecord(const std::string& dir, uid_t owner) {
  if (Error err = protectedPath(dir, owner, true)) return err;
  // O_NONBLOCK keeps the open from hanging on a FIFO placed under this name, and O_NOFOLLOW
  // refuses a link. The error is returned as it is so that Status can recognise a missing record.
  Result<base::UniqueFd> fd = base::Open(base::JoinPath(dir, "approval.json"), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  // These checks use the open descriptor, so they describe the very file that is read next, even
  // if the name is replaced meanwhile.
  if (::fstat(fd->Get(), &st) != 0 || !trustedMode(st, owner) || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kRecordLimit)) {
    return ErrUntrustedHelperState;
  }
  Result<std::string> data = base::ReadLimited(fd->Get(), kRecordLimit);
  if (!data.ok()) return ErrUntrustedHelperState;
  Approval record;
  if (json::Decode(*data, record, json::Mode::kStrict) || !record.Inv.Valid()) return ErrUntrustedHelperState;
  return record;
}

// The kernel supplies these credentials, so the process at the other end cannot choose them in its
// messages.
Error RootPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) return ErrUntrustedHelperState;
  return base::OK();
}

// The directories are built from the member Inv, because the parameter has been moved from; Inv
// must stay declared before them.
Client::Client(Inventory inventory)
    : Inv(std::move(inventory)),
      ApprovalDir("/var/lib/velmora-" + Inv.Package),
      RuntimeDir("/run/velmora-helper-" + Inv.Package),
      PeerCheck(RootPeer) {}

State Client::Status(const base::Context& ctx) const {
  if (Inv.Package.empty()) return state("not-enabled", "not-requested");
  if (!Inv.Valid()) return state("incompatible", "invalid-inventory");
  Result<Approval> record = readRecord(ApprovalDir, Owner);
  const bool have_record = record.ok();
  // A missing record does not end the check here: an untrusted runtime or a failed probe is
  // reported ahead of "needs-approval".
  if (!have_record && !base::IsNotExist(record.error())) return state("incompatible", "untrusted-approval");
  if (have_record) {
    const bool residual = record->Residual.value_or(false);
    // Disabled is decided before the inventories are compared, so a disabled helper of another
    // version still reads as not enabled. Leftovers of a transition ask for cleanup here and
    // below, but not on a mismatch.
    if (!record->Enabled) return state("not-enabled", "disabled", residual ? "required" : "");
    if (!(record->Inv == Inv)) return state("incompatible", "inventory-mismatch");
    if (residual) return state("failed", "incomplete-transition", "required");
  }
  bool have_runtime = true;
  if (Error err = protectedPath(RuntimeDir, Owner, true)) {
    if (!base::IsNotExist(err)) return state("incompatible", "untrusted-runtime");
    have_runtime = false;
  }
  bool have_socket = false;
  if (have_runtime) {
    const std::string socket = base::JoinPath(RuntimeDir, "helper.sock");
    struct stat st {};
    if (::lstat(socket.c_str(), &st) != 0) {
      if (errno != ENOENT) return state("failed", "runtime-unreadable");
    } else {
      // Group write is allowed, unlike in trustedMode, because connecting to a Unix socket needs
      // write permission: 0660 passes, 0666 does not.
      if (!S_ISSOCK(st.st_mode) || st.st_uid != Owner || (st.st_mode & S_IWOTH) != 0) {
        return state("incompatible", "untrusted-socket");
      }
      have_socket = true;
      auto [name, reason] = probe(ctx, socket);
      if (name != "ready") return state(name, reason);
    }
  }
  if (!have_record) return state("needs-approval", "approval-missing");
  if (!have_socket) return state("stopped", "runtime-missing");
  return state("ready", "live-handshake");
}

std::pair<std::string, std::string> Client::probe(const base::Context& ctx, const std::string& socket) const {
  const std::pair<std::string, std::string> failed{"failed", "probe-failed"};
  const std::pair<base::Context, base::CancelHandle> limit = base::WithTimeout(ctx, kProbeLimit);
  const base::Context& bounded = limit.first;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return failed;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the copy below includes.
  if (socket.size() >= sizeof(addr.sun_path)) return failed;
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // A socket file left behind with no listener refuses the connection, and one removed since the
    // lstat is not found; both mean stopped rather than failed.
    if (errno == ECONNREFUSED || errno == ENOENT) return {"stopped", "runtime-not-listening"};
    return failed;
  }
  // The peer is checked before anything is sent, and an empty PeerCheck counts as a refusal.
  if (!PeerCheck || PeerCheck(fd.Get())) return {"incompatible", "untrusted-peer"};
  // The nonce ties the answer to this request; a reply recorded from an earlier probe would not
  // carry it.
  ProbeRequest request{Inv, "health", base::RandomHex(32)};
  if (request.Nonce.empty()) return failed;
  const std::string line = json::Encode(request) + "\n";

  // Every step waits at most until the probe's deadline.
  const auto left = [&bounded]() -> int {
    // The remaining time is worked out anew for each poll, so a peer that trickles single bytes
    // cannot stretch the probe past its one deadline.
    const auto deadline = bounded.Deadline();
    if (!deadline) return 1000;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::SteadyClock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  };
  for (size_t sent = 0; sent < line.size();) {
    pollfd p{fd.Get(), POLLOUT, 0};
    if (::poll(&p, 1, left()) <= 0) return {"failed", "invalid-handshake"};
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and MSG_DONTWAIT keeps
    // the waiting in poll, where the deadline applies.
    const ssize_t n = ::send(fd.Get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return {"failed", "invalid-handshake"};
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string answer;
  while (answer.find('\n') == std::string::npos) {
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, left()) <= 0) return {"failed", "invalid-handshake"};
    char buf[1024];
    const ssize_t n = ::recv(fd.Get(), buf, sizeof(buf), MSG_DONTWAIT);
    // The peer may close without a newline; whatever arrived is then left to the strict decoder.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return {"failed", "invalid-handshake"};
    }
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > kResponseLimit) return {"failed", "invalid-handshake"};
  }
  ProbeResponse response;
  if (json::Decode(answer, response, json::Mode::kStrict)) return {"failed", "invalid-handshake"};
  // Identity comes before health, so a helper with another inventory is incompatible even if it
  // reports itself well.
  if (response.Nonce != request.Nonce || !(response.Inv == Inv) || response.Error == "incompatible") {
    return {"incompatible", "handshake-mismatch"};
  }
  if (!response.OK || !response.Error.empty()) return {"failed", "health-refused"};
  return {"ready", "live-handshake"};
}

}  // namespace helper
