// The linkd program: its command line and the actions start, serve, stop and status.
// Actions run on the main thread; serve starts the daemon's other threads itself.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "binaries/official.h"
#include "binaries/service.h"
#include "cloudflare/api.h"
#include "connector/checker.h"
#include "connector/restart.h"
#include "nettest/probes.h"
#include "nettest/tester.h"
#include "provider/tailscale_session.h"

namespace binaries {
class RuntimeAdapter;
}
namespace provider {
class MultiSelection;
}

namespace linkd {

// The one line every failure prints, whatever the cause.
inline constexpr const char* kFailureLine = "Corvane: package service unavailable";

extern const base::Error ErrUsage;                 // "usage: linkd start|serve|stop|status target var"
extern const base::Error ErrUnknownAction;         // "unknown action"
extern const base::Error ErrStartupIncomplete;     // "startup incomplete"
extern const base::Error ErrShutdownIncomplete;    // "service shutdown incomplete"

// Where everything of the daemon lives, from the command line's `var`.
struct Paths {
  std::string target;
  std::string var;
  std::string data;    // var/connect
  std::string socket;  // var/connect/control.sock
  std::string lock;    // var/connect/daemon.lock
  static Paths From(const std::string& target, const std::string& var);
};

// Waiting for the daemon to appear or disappear.
struct Timing {
  int rounds = 60;
  std::chrono::milliseconds pause{100};
};

// What a build of the program is made with. The shipped program uses the production release
// source; the test tree builds one whose source is the feed stand-in.
struct Build {
  binaries::SourceSettings source = binaries::SourceSettings::Production();
  std::string probe_ca_bundle;  // authorities the reachability probes trust; empty: the system's
  // Where the Cloudflare probe connects instead of resolving (libcurl CONNECT_TO entries).
  std::vector<std::string> probe_connect_to;
  cloudflare::API cloudflare_api;  // the named-domain setup's Cloudflare API; empty: the public one
  connector::CheckerSettings checker;  // the connection checker's timings
  provider::TailscaleTimings tailscale;  // the Tailscale session's waits
  std::chrono::milliseconds reconcile_interval{5000};  // between two port reconciliations
  connector::RestartPolicy restarts;  // when an exited client program (every provider's) starts again
  std::chrono::milliseconds steady_watch{10000};  // how often a connected Tailscale, NetBird or tunnel is read
  std::chrono::milliseconds cloudflare_register_timeout{0};  // then over TCP; 0: the tunnel's own
  std::string dsm_settings;  // DSM's web-server settings file; empty: DSM's own place
  // The network test: where its probes go (the release hosts come from `source`), their waits
  // and the run's bound.
  nettest::Targets network;
  nettest::Timings network_timings;
  nettest::TesterSettings network_test;
};

// The file the package's installation leaves in `var`: the daemon's next start runs the network
// test once and removes it.
inline constexpr const char* kNetworkTestPending = "network-test-pending";

// Runs the action named by `args` (action, target, var) and returns its error.
base::Error Run(const std::vector<std::string>& args, const std::string& self_exe, const Timing& timing = {},
                const Build& build = {});

base::Error StatusAction(const Paths& paths);
base::Error StartAction(const Paths& paths, const std::string& self_exe, const Timing& timing);
base::Error StopAction(const Paths& paths, const Timing& timing);
base::Error ServeAction(const Paths& paths, const Build& build = {});

// `build` with `bundle` as the trusted authorities of every TLS client that names none itself
// (the release source, the reachability probes, the Cloudflare API); unchanged for "".
Build WithAuthorities(Build build, const std::string& bundle);

// The binary service's hook: new programs of a product whose provider runs in this daemon
// (`served`) go through the selection's switch; any other product's are selected at once.
// A selection that is already current counts as success.
binaries::InstalledHook BinaryHook(provider::MultiSelection& selection, binaries::RuntimeAdapter& adapter,
                                   std::set<std::string> served);

// The program entry: runs the action, prints kFailureLine on failure. Returns the exit status.
int Main(int argc, char** argv, const Build& build = {});

}  // namespace linkd
