// Service-port settings: DSM's own web ports and up to 64 custom TCP services the
// administrator chose to expose, kept in "ports.json" under the cross-process lock
// "ports.lock" with a revision counter; DSM's port detection; and the snapshot of entries,
// their states and the plan of mappings the providers should publish. Shared by linkd and app.
// Changes are serialised across processes (and within one) by the lock; readers rely on the
// atomic replacement of the file. A Store holds only its directory and the liveness test of the
// daemon whose observation it overlays.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace ports {

namespace json = base::json;

extern const base::Error ErrUnavailable;         // "port settings unavailable"
extern const base::Error ErrInvalid;             // "invalid port settings"
extern const base::Error ErrConflict;            // "port conflicts with another TCP service"
extern const base::Error ErrNotDetected;         // "DSM ports could not be detected"
extern const base::Error ErrConfirmation;        // "explicit administrator exposure confirmation required"

inline constexpr size_t kMaxCustom = 64;
inline constexpr size_t kFileLimit = 65536;

struct custom {
  std::string ID;
  std::string Name;
  std::string Protocol;
  int Port = 0;
  bool Enabled = false;
  bool Confirmed = false;
  bool operator==(const custom&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("id", self.ID, json::kAlways);
    field("name", self.Name, json::kAlways);
    field("protocol", self.Protocol, json::kAlways);
    field("port", self.Port, json::kAlways);
    field("enabled", self.Enabled, json::kAlways);
    field("confirmed", self.Confirmed, json::kAlways);
  }
};

// "ports.json".
struct Settings {
  int Schema = 1;
  bool DSMHTTP = false;
  bool DSMHTTPS = false;
  uint64_t Revision = 0;
  std::optional<std::vector<custom>> Custom = std::vector<custom>{};  // required; null is invalid
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("schema", self.Schema, json::kRequired);
    field("dsmHTTP", self.DSMHTTP, json::kAlways);
    field("dsmHTTPS", self.DSMHTTPS, json::kAlways);
    field("revision", self.Revision, json::kAlways);
    field("custom", self.Custom, json::kRequired);
  }
};

// What the app sends to create or change a custom entry.
struct Input {
  std::string ID;
  std::string Name;
  std::string Protocol;
  int Port = 0;
  bool Enabled = false;
  bool ConfirmExposure = false;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("id", self.ID, json::kOmitEmpty);
    field("name", self.Name, json::kAlways);
    field("protocol", self.Protocol, json::kAlways);
    field("port", self.Port, json::kAlways);
    field("enabled", self.Enabled, json::kAlways);
    field("confirmExposure", self.ConfirmExposure, json::kAlways);
  }
};

struct Entry {
  std::string ID;
  std::string Name;
  std::string Protocol;
  std::optional<int> Port;  // null for a DSM entry whose port is not detected
  std::string Source;
  bool Enabled = false;
  std::string State;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("id", self.ID, json::kAlways);
    field("name", self.Name, json::kAlways);
    field("protocol", self.Protocol, json::kAlways);
    field("port", self.Port, json::kAlways);
    field("source", self.Source, json::kAlways);
    field("enabled", self.Enabled, json::kAlways);
    field("state", self.State, json::kAlways);
  }
};

struct Mapping {
  std::string ID;
  std::string Protocol;
  int Port = 0;
  std::string Source;
  std::string TargetHost;
  bool operator==(const Mapping&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("id", self.ID, json::kAlways);
    field("protocol", self.Protocol, json::kAlways);
    field("port", self.Port, json::kAlways);
    field("source", self.Source, json::kAlways);
    field("targetHost", self.TargetHost, json::kAlways);
  }
};

struct Plan {
  std::vector<Mapping> Mappings;
  bool operator==(const Plan&) const = default;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("mappings", self.Mappings, json::kAlways);
  }
};

// Mapping states.
inline constexpr const char* kApplied = "applied";
inline constexpr const char* kDebouncing = "debouncing";
inline constexpr const char* kPendingProvider = "pending-provider";
inline constexpr const char* kNeedsAttention = "needs-attention";
inline constexpr const char* kCleanupRequired = "cleanup-required";
bool isMappingState(const std::string& state);

struct Snapshot {
  std::vector<Entry> Entries;
  std::string Detection;
  std::string MappingState;
  uint64_t Revision = 0;
  ports::Plan Plan;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("entries", self.Entries, json::kAlways);
    field("detection", self.Detection, json::kAlways);
    field("mappingState", self.MappingState, json::kAlways);
    field("revision", self.Revision, json::kAlways);
    field("plan", self.Plan, json::kAlways);
  }
};

struct DSMPorts {
  int HTTP = 0;
  int HTTPS = 0;
};

class Detector {
 public:
  virtual ~Detector() = default;
  virtual base::Result<DSMPorts> Detect(const base::Context& ctx) const = 0;
};

// Reads DSM's web-server settings file (only "mainApp", "version", "port" and "ssl"."port").
class DatastoreDetector final : public Detector {
 public:
  explicit DatastoreDetector(std::string path = "") : Path(std::move(path)) {}
  std::string Path;  // empty: DSM's own file
  base::Result<DSMPorts> Detect(const base::Context& ctx) const override;
};

inline constexpr const char* kDSMSettingsPath = "/usr/syno/etc/www/DSM.json";

// Whether `name` is a valid display name: UTF-8, 1 to 80 code points, no surrounding white
// space, no control character.
bool validName(const std::string& name);

// Whether the daemon that records the port observation runs now; false also when that cannot
// be told. The observation is rewritten only when it changes, so it is current exactly while its
// daemon runs.
using Liveness = std::function<bool()>;
// The daemon's own answer (and the tests'): it runs.
inline bool Running() { return true; }
// The answer of the daemon's readers: whether some process holds the POSIX write lock on
// `lock_path` (base::RecordLockHeld; no, when that cannot be told).
Liveness LockHolderRuns(std::string lock_path);

class Store {
 public:
  Store(std::string dir, Liveness alive) : Dir(std::move(dir)), Alive(std::move(alive)) {}
  std::string Dir;
  Liveness Alive;  // empty: cannot be told, so an observation is stale

  base::Result<Snapshot> List(const base::Context& ctx, const Detector* detector) const;
  base::Result<Snapshot> Upsert(const base::Context& ctx, const Detector* detector, const Input& input) const;
  base::Result<Snapshot> SetDSM(const base::Context& ctx, const Detector* detector, const std::string& id,
                                bool enabled, bool confirm) const;
  base::Result<bool> Delete(const base::Context& ctx, const std::string& id) const;
  // Records the reconciler's observation of `snapshot` (see reconciler.h). `written`, when
  // given, tells whether the file was written (not when the settings have moved on).
  base::Error RecordObservation(const base::Context& ctx, const Snapshot& snapshot, bool* written = nullptr) const;
  // Removes the observation a previous run of the daemon left (a missing file is success).
  base::Error ForgetObservation() const;

  // The settings as they are on disk (defaults when the file is missing).
  base::Result<Settings> load() const;
  // Runs `change` on the settings under the cross-process lock and saves them with the next
  // revision when it reports a change. Returns the settings after the change.
  base::Result<Settings> locked(const base::Context& ctx,
                                const std::function<base::Result<bool>(Settings&)>& change) const;

 private:
  std::string path(const char* name) const;
};

// The snapshot of `settings` with DSM's ports as detected (`ok` false when they are not).
Snapshot snapshot(const Settings& settings, int http, int https, bool ok);

// Reads a small owner-only file of this package: regular, at most 65,536 bytes, no group or
// other permission bits, never through a symbolic link. A missing file keeps its error.
base::Result<std::string> readOwnerFile(const std::string& path);

// Writes `data` to `path` through a temporary ".ports-*" file: flush, rename, directory flush.
base::Error atomicSave(const std::string& path, const std::string& data);

// The port reconciler's record in "ports-observation.json".
struct Observation {
  int Schema = 1;
  base::Time CheckedAt;
  std::string State;
  uint64_t Revision = 0;
  ports::Plan Plan;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("schema", self.Schema, json::kRequired);
    field("checkedAt", self.CheckedAt, json::kAlways);
    field("state", self.State, json::kAlways);
    field("revision", self.Revision, json::kAlways);
    field("plan", self.Plan, json::kAlways);
  }
};

// Replaces the computed mapping state of `snapshot` with the daemon's last observation, which
// counts only while `alive` says the daemon runs.
void overlayObservation(const std::string& dir, Snapshot& snapshot, const Liveness& alive);

// Records a reconciler's observations, writing the file only when the state, the revision or
// the plan differs from what it last wrote, and always the first time, so that an idle daemon
// leaves the disk alone. Used by one task at a time; it has no lock.
class ObservationRecorder {
 public:
  explicit ObservationRecorder(Store store) : store_(std::move(store)) {}
  base::Error Record(const base::Context& ctx, const Snapshot& snapshot);

 private:
  Store store_;
  bool recorded_ = false;
  std::string state_;
  uint64_t revision_ = 0;
  ports::Plan plan_;
};

}  // namespace ports
