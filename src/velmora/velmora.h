// velmora-daemon: runs one long-lived program of a DSM package under a supervisor. Each
// command process performs one action and exits; "start" launches the supervisor ("supervise"),
// which runs the program, records it in "daemon.pid" and answers a line protocol on "ctl.sock".
// Everything lives in a private state directory whose files are examined before use. A
// controller is used by one thread of one process.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"
#include "base/result.h"

namespace velmora {

// The program entry: velmora-daemon ACTION PKGDEST PKGVAR.
int Main(int argc, char** argv);

// The parts of the program, shared by the command and the supervisor and open to the tests.
// The lower-case record names are the configuration's and the state file's own.
namespace detail {

namespace json = base::json;
using Clock = std::chrono::steady_clock;

struct deadlines {
  int Start = 0;
  int Stop = 0;
  int Status = 0;
  int Uninstall = 0;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("start", self.Start, json::kAlways);
    field("stop", self.Stop, json::kAlways);
    field("status", self.Status, json::kAlways);
    field("uninstall", self.Uninstall, json::kAlways);
  }
};

// "daemon/config.json" of the package.
struct config {
  std::string Package;
  std::string Exec;
  std::vector<std::string> Args;
  std::vector<std::string> UninstallArgs;
  std::map<std::string, std::string> Env;
  deadlines Timeouts;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("package", self.Package, json::kAlways);
    field("exec", self.Exec, json::kAlways);
    field("args", self.Args, json::kAlways);
    field("uninstall_args", self.UninstallArgs, json::kOmitEmpty);
    field("env", self.Env, json::kAlways);
    field("timeouts", self.Timeouts, json::kAlways);
  }
};

// "daemon.pid".
struct record {
  int64_t Supervisor = 0;
  int64_t Child = 0;
  std::string Birth;
  std::string Digest;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("supervisor", self.Supervisor, json::kAlways);
    field("child", self.Child, json::kAlways);
    field("birth", self.Birth, json::kAlways);
    field("digest", self.Digest, json::kAlways);
  }
};

struct controller {
  config cfg;
  std::string dest;    // package directory
  std::string data;    // package data directory
  std::string dir;     // state directory: data/"daemon"
  std::string digest;  // SHA-256 of the configuration file, lower-case hex

  std::string path(const char* name) const { return base::JoinPath(dir, name); }
};

// Loads and checks the configuration and the state directory.
base::Result<controller> load(const std::string& dest, const std::string& data);

// The outcome of an action: exit status and, for a failure, the one-line error.
struct Outcome {
  int status = 0;
  base::Error error;
};
Outcome run(const controller& c, const std::string& action);

// State-directory files.
bool owned(const struct stat& st);
base::Result<base::UniqueFd> safeFile(const std::string& path);
base::Result<base::UniqueFd> safeFileExisting(const std::string& path);
base::Result<base::UniqueFd> lock(const controller& c, const char* name, Clock::time_point deadline);
base::Result<record> readRecord(const controller& c);

// Process births from the process table.
struct Birth {
  std::string birth;
  bool usable = false;
  bool found = false;
};
Birth parseBirth(const std::string& stat);
std::string processBirth(pid_t pid);
bool recordedChildAlive(pid_t pid, const std::string& birth);

// `text` with the package placeholders replaced.
std::string expand(const controller& c, const std::string& text);

// The supervision loop ("supervise").
base::Error supervise(const controller& c);

// Starts the supervised program with `args` on the calling thread, which must stay alive as
// long as the program: the program is killed if that thread ends.
base::Result<pid_t> startChild(const controller& c, const std::vector<std::string>& args);

}  // namespace detail
}  // namespace velmora
