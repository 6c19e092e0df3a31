/*
 * Turns requests to change the exposed ports into checked, revisioned writes of "ports.json", and
 * turns stored settings plus detected DSM ports into a snapshot. Upsert and SetDSM detect the
 * ports first, then pass a lambda to locked, which loads the settings, runs the lambda and saves
 * them if it reports a change; the result goes to snapshot. Delete takes the same route without
 * detection and returns no snapshot. A lambda that returns an error leaves the settings file as it
 * was.
 */
#include "ports/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <set>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/scope_guard.h"

namespace ports {

using base::Error;
using base::Result;
using base::UniqueFd;

const Error ErrUnavailable = base::NewError("port settings unavailable");
const Error ErrInvalid = base::NewError("invalid port settings");
const Error ErrConflict = base::NewError("port conflicts with another TCP service");
const Error ErrNotDetected = base::NewError("DSM ports could not be detected");
const Error ErrConfirmation = base::NewError("explicit administrator exposure confirmation required");

namespace {

constexpr const char* kDSMHTTP = "dsm-http";
constexpr const char* kDSMHTTPS = "dsm-https";

bool validProtocol(const std::string& p) { return p == "http" || p == "https" || p == "tcp"; }
bool validPort(int p) { return p >= 1 && p <= 65535; }

// FullMatch anchors both ends, so an ID is exactly 39 characters: "custom-" and 32 lower-case hex
// digits, the form newCustomID produces.
bool validCustomID(const std::string& id) {
  static const re2::RE2 kPattern("custom-[0-9a-f]{32}");
  return re2::RE2::FullMatch(id, kPattern);
}

bool validCustom(const custom& c) {
  // A disabled entry may be confirmed or not, but an enabled one must be confirmed.
  return validCustomID(c.ID) && validName(c.Name) && validProtocol(c.Protocol) && validPort(c.Port) &&
         (!c.Enabled || c.Confirmed);
}

// Runs on what load reads. Ports must be unique even among disabled entries, and a null list is
// refused, which is why the lambdas given to locked may dereference Custom without a test.
bool validSettings(const Settings& s) {
  if (s.Schema != 1 || !s.Custom || s.Custom->size() > kMaxCustom) return false;
  std::set<std::string> ids;
  std::set<int> used;
  for (const custom& c : *s.Custom) {
    if (!validCustom(c) || !ids.insert(c.ID).second || !used.insert(c.Port).second) return false;
  }
  return true;
}

}  // namespace

// Reads a small owner-only file: regular, at most kFileLimit bytes, no group or other bits.
Result<std::string> readOwnerFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The open error is passed on unchanged
  // because load must tell a missing file from other failures.
  Result<UniqueFd> fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  // The checks use the open descriptor, so they hold for the very file that is read even if the
  // path is replaced meanwhile. Mode 0600 passes; 0640 & 077 leaves 040 and fails.
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      st.st_size > static_cast<off_t>(kFileLimit)) {
    return ErrUnavailable;
  }
  // The limit is given again because the file can grow after fstat.
  Result<std::string> data = base::ReadLimited(fd->Get(), kFileLimit);
  if (!data.ok()) return ErrUnavailable;
  return data;
}

namespace {

Entry dsmEntry(const char* id, const char* name, const char* protocol, int port, bool enabled, bool ok) {
  Entry e;
  e.ID = id;
  e.Name = name;
  e.Protocol = protocol;
  // Without detection the port stays null instead of showing 0 as if it were a port.
  if (ok) e.Port = port;
  e.Source = "dsm";
  e.Enabled = enabled;
  e.State = !ok ? kNeedsAttention : enabled ? "ready" : "disabled";
  return e;
}

struct Detection {
  int http = 0, https = 0;
  bool ok = false;
};

// Folds every failure, including two equal ports, into ok == false with both ports 0. Callers can
// therefore still save changes that don't need detection, such as disabling an entry.
Detection detect(const base::Context& ctx, const Detector* detector) {
  if (detector == nullptr) return {};
  Result<DSMPorts> p = detector->Detect(ctx);
  if (!p.ok() || !validPort(p->HTTP) || !validPort(p->HTTPS) || p->HTTP == p->HTTPS) return {};
  return {p->HTTP, p->HTTPS, true};
}

Result<std::string> newCustomID() {
  std::array<unsigned char, 16> random{};
  if (base::RandomBytes(random)) return ErrUnavailable;
  std::string id = "custom-";
  // The two-digit padding matters: byte 0x0a must give "0a", since a shorter ID would make
  // validSettings reject the whole file at the next load.
  for (unsigned char b : random) id += fmt::format("{:02x}", b);
  return id;
}

// The four keys of DSM's web-server settings file that tell its ports.
struct DSMSSL {
  int Port = 0;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("port", self.Port, json::kAlways);
  }
};
struct DSMFile {
  std::optional<std::string> MainApp;
  int Version = 0;
  int Port = 0;
  DSMSSL Ssl;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("mainApp", self.MainApp, json::kAlways);
    field("version", self.Version, json::kAlways);
    field("port", self.Port, json::kAlways);
    field("ssl", self.Ssl, json::kAlways);
  }
};

}  // namespace

bool isMappingState(const std::string& s) {
  return s == kApplied || s == kDebouncing || s == kPendingProvider || s == kNeedsAttention || s == kCleanupRequired;
}

bool validName(const std::string& name) {
  size_t count = 0;
  size_t i = 0;
  std::vector<uint32_t> points;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The lead byte gives the sequence length. 0 marks bytes that cannot start one: continuation
    // bytes, 0xc0 and 0xc1 (overlong forms), and 0xf5 upwards (beyond U+10FFFF).
    size_t len = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
    if (len == 0 || i + len > name.size()) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1fu) : len == 3 ? (c & 0x0fu) : (c & 0x07u);
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(name[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits. For "é", bytes c3 a9: 0xc3 & 0x1f is 3, then (3 <<
      // 6) | 0x29 gives 0xe9.
      cp = (cp << 6) | (cc & 0x3fu);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. Two-byte overlongs were
    // already stopped by the lead byte test.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return false;
    points.push_back(cp);
    ++count;
    i += len;
  }
  // Counts code points, not bytes: 80 times "é" is 160 bytes and passes. The empty name must be
  // refused before front() and back() below.
  if (count < 1 || count > 80) return false;
  auto space = [](uint32_t cp) {
    return cp == ' ' || cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
  };
  return !space(points.front()) && !space(points.back());
}

Result<DSMPorts> DatastoreDetector::Detect(const base::Context& ctx) const {
  if (Error err = ctx.Err()) return err;
  const std::string path = Path.empty() ? kDSMSettingsPath : Path;
  Result<UniqueFd> fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) return ErrNotDetected;
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kFileLimit)) {
    return ErrNotDetected;
  }
  Result<std::string> read = base::ReadLimited(fd->Get(), kFileLimit);
  if (!read.ok()) return ErrNotDetected;
  const std::string& data = *read;
  if (Error err = ctx.Err()) return err;
  DSMFile file;
  // An absent mainApp is accepted, a different one is not. A version or port left at its default 0
  // fails here.
  if (json::Decode(data, file, json::Mode::kLenient) || (file.MainApp && *file.MainApp != "DSM") ||
      file.Version != 1 || !validPort(file.Port) || !validPort(file.Ssl.Port) || file.Port == file.Ssl.Port) {
    return ErrNotDetected;
  }
  return DSMPorts{file.Port, file.Ssl.Port};
}

std::string Store::path(const char* name) const { return base::JoinPath(Dir, name); }

Result<Settings> Store::load() const {
  Result<std::string> data = readOwnerFile(path("ports.json"));
  if (!data.ok()) {
    // Only a missing file yields defaults. A damaged one is an error, so locked stops before it
    // could overwrite it.
    if (base::IsNotExist(data.error())) return Settings{};
    return ErrUnavailable;
  }
  Settings s;
  if (json::Decode(*data, s, json::Mode::kStrict) || !validSettings(s)) return ErrUnavailable;
  return s;
}

Error atomicSave(const std::string& path, const std::string& data) { return base::ReplaceFile(path, data, ".ports-"); }

Result<Settings> Store::locked(const base::Context& ctx,
                               const std::function<Result<bool>(Settings&)>& change) const {
  // The lock has its own file because "ports.json" is replaced by rename; a lock on it would stay
  // with the old file.
  Result<UniqueFd> lock = base::Open(path("ports.lock"), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!lock.ok()) return ErrUnavailable;
  struct stat st {};
  if (::fstat(lock->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return ErrUnavailable;
  for (;;) {
    if (Error err = ctx.Err()) return err;
    // Polls without blocking so that a cancelled context ends the wait. The lock belongs to this
    // open, so two threads of one process exclude each other too.
    if (::flock(lock->Get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return ErrUnavailable;
    if (Error err = ctx.Wait(std::chrono::milliseconds(5))) return err;
  }
  // Closing the descriptor releases the lock on every way out.
  Result<Settings> settings = load();
  if (!settings.ok()) return settings.error();
  // The result is not validated again before saving, so `change` must keep every rule of
  // validSettings; otherwise the next load fails.
  Result<bool> changed = change(*settings);
  if (!changed.ok()) return changed.error();
  if (!*changed) return settings;
  // Refuses at the maximum instead of wrapping to 0, which would make newer settings look older.
  if (settings->Revision == std::numeric_limits<uint64_t>::max()) return ErrUnavailable;
  ++settings->Revision;
  if (atomicSave(path("ports.json"), json::Encode(*settings))) return ErrUnavailable;
  return settings;
}

Snapshot snapshot(const Settings& settings, int http, int https, bool ok) {
  Snapshot s;
  s.Detection = ok ? "ready" : kNeedsAttention;
  s.MappingState = kPendingProvider;
  s.Revision = settings.Revision;
  s.Entries.push_back(dsmEntry(kDSMHTTP, "DSM HTTP", "http", http, settings.DSMHTTP, ok));
  s.Entries.push_back(dsmEntry(kDSMHTTPS, "DSM HTTPS", "https", https, settings.DSMHTTPS, ok));
  // A null list counts as empty. The loop runs over a temporary copy that lives until it ends.
  for (const custom& c : settings.Custom ? *settings.Custom : std::vector<custom>{}) {
    Entry e;
    e.ID = c.ID;
    e.Name = c.Name;
    e.Protocol = c.Protocol;
    e.Port = c.Port;
    e.Source = "custom";
    e.Enabled = c.Enabled;
    // Tested first, because without detection there are no DSM ports to compare with. A conflict
    // can still arise after Upsert accepted the port: if DSM later moves to 8443, a custom entry
    // on 8443 leaves the plan.
    if (!ok) {
      e.State = kNeedsAttention;
    } else if (c.Port == http || c.Port == https) {
      e.State = "conflict";
    } else {
      e.State = c.Enabled ? "ready" : "disabled";
    }
    s.Entries.push_back(std::move(e));
  }
  for (const Entry& e : s.Entries) {
    // "ready" implies a port: a DSM entry gets that state only when detected, and a custom entry
    // has one in every state.
    if (e.State == "ready") s.Plan.Mappings.push_back(Mapping{e.ID, e.Protocol, *e.Port, e.Source, "127.0.0.1"});
  }
  return s;
}

base::Result<Snapshot> Store::Upsert(const base::Context& ctx, const Detector* detector, const Input& input) const {
  // Detection runs before the lock is taken, so other writers don't wait for it.
  const Detection d = detect(ctx, detector);
  Result<Settings> saved = locked(ctx, [&](Settings& s) -> Result<bool> {
    if (!validName(input.Name) || !validProtocol(input.Protocol) || !validPort(input.Port)) return ErrInvalid;
    if (d.ok && (input.Port == d.http || input.Port == d.https)) return ErrConflict;
    std::vector<custom>& list = *s.Custom;
    custom* existing = nullptr;
    for (custom& c : list) {
      if (!input.ID.empty() && c.ID == input.ID) existing = &c;
    }
    for (const custom& c : list) {
      // The entry being edited is skipped, so it can keep its port. Disabled entries still reserve
      // theirs.
      if (&c != existing && c.Port == input.Port) return ErrConflict;
    }
    // An unknown ID is refused, not created; new entries must arrive with an empty ID.
    if (!input.ID.empty() && existing == nullptr) return ErrInvalid;
    if (existing == nullptr && list.size() >= kMaxCustom) return ErrInvalid;
    // An earlier confirmation carries over while the entry stays enabled on the same port and
    // protocol. Renaming needs no new one; changing 8080 from http to tcp does.
    const bool unchanged = existing != nullptr && existing->Enabled && existing->Confirmed &&
                           existing->Port == input.Port && existing->Protocol == input.Protocol;
    if (input.Enabled) {
      // Enabling needs the DSM ports, since the conflict test above is skipped without them.
      if (!d.ok) return ErrNotDetected;
      if (!input.ConfirmExposure && !unchanged) return ErrConfirmation;
    }
    // Disabling clears the confirmation, so enabling again later asks for it anew.
    custom next{input.ID, input.Name, input.Protocol, input.Port, input.Enabled,
                input.Enabled && (unchanged || input.ConfirmExposure)};
    if (existing == nullptr) {
      Result<std::string> id = newCustomID();
      if (!id.ok()) return id.error();
      next.ID = *id;
      list.push_back(next);
    } else {
      *existing = next;
    }
    return true;
  });
  if (!saved.ok()) return saved.error();
  return snapshot(*saved, d.http, d.https, d.ok);
}

base::Result<Snapshot> Store::SetDSM(const base::Context& ctx, const Detector* detector, const std::string& id,
                                     bool enabled, bool confirm) const {
  const Detection d = detect(ctx, detector);
  Result<Settings> saved = locked(ctx, [&](Settings& s) -> Result<bool> {
    if (id != kDSMHTTP && id != kDSMHTTPS) return ErrInvalid;
    if (enabled) {
      // Unlike Upsert, this asks for confirmation on each call that enables, even if the port is
      // already on. Disabling needs neither confirmation nor detection.
      if (!confirm) return ErrConfirmation;
      if (!d.ok) return ErrNotDetected;
    }
    (id == kDSMHTTP ? s.DSMHTTP : s.DSMHTTPS) = enabled;
    // Reports a change even when the value was already set, so the revision still rises.
    return true;
  });
  if (!saved.ok()) return saved.error();
  return snapshot(*saved, d.http, d.https, d.ok);
}

base::Result<bool> Store::Delete(const base::Context& ctx, const std::string& id) const {
  if (!validCustomID(id)) return ErrInvalid;
  Result<Settings> saved = locked(ctx, [&](Settings& s) -> Result<bool> {
    auto& list = *s.Custom;
    const auto it = std::find_if(list.begin(), list.end(), [&](const custom& c) { return c.ID == id; });
    // Deleting the same ID twice gives ErrInvalid the second time, and nothing is saved.
    if (it == list.end()) return ErrInvalid;
    list.erase(it);
    return true;
  });
  if (!saved.ok()) return saved.error();
  return true;
}

}  // namespace ports
