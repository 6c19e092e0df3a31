#include "cmd/linkd/linkd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/ca_bundle.h"
#include "base/context.h"
#include "base/file.h"
#include "base/fd.h"
#include "base/resident.h"
#include "base/scope_guard.h"
#include "base/signals.h"
#include "base/task_group.h"
#include "binaries/adapter.h"
#include "binaries/official.h"
#include "binaries/service.h"
#include "cmd/linkd/managed_selection.h"
#include "cmd/linkd/programs.h"
#include "connector/async.h"
#include "connector/client.h"
#include "connector/handler.h"
#include "connector/log.h"
#include "connector/owned.h"
#include "httpd/server.h"
#include "nettest/probes.h"
#include "nettest/tester.h"
#include "provider/ipv6_runtime.h"
#include "ports/reconciler.h"
#include "provider/cloudflare_runtime.h"
#include "cloudflare/probe.h"
#include "cmd/linkd/revoke.h"
#include "connector/checker.h"
#include "provider/multi_selection.h"
#include "provider/netbird.h"
#include "provider/tailscale.h"

namespace linkd {

using base::Error;
using base::UniqueFd;

const Error ErrUsage = base::NewError("usage: linkd start|serve|stop|status target var");
const Error ErrUnknownAction = base::NewError("unknown action");
const Error ErrStartupIncomplete = base::NewError("startup incomplete");
const Error ErrShutdownIncomplete = base::NewError("service shutdown incomplete");

namespace {

constexpr std::chrono::seconds kHeaderTimeout{3};
// How often the serving daemon hands the program pages it no longer runs back to the kernel.
constexpr std::chrono::seconds kReleaseInterval{30};
constexpr std::chrono::milliseconds kDebounce{250};
constexpr std::chrono::seconds kObservationLimit{3};

Error ping(const Paths& paths) {
  return connector::Client(paths.socket).Call(base::Context::Background(), "ping").error;
}

bool socketExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Starts `self_exe serve target var` as a detached process in a session of its own, with
// only PATH in its environment, null standard streams, a clean signal mask and default
// signal dispositions. It is not waited for.
Error spawnServe(const std::string& self_exe, const Paths& paths) {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&files) != 0) return base::NewError("spawn setup failed");
  base::ScopeGuard free_files([&] { posix_spawn_file_actions_destroy(&files); });
  if (posix_spawnattr_init(&attr) != 0) return base::NewError("spawn setup failed");
  base::ScopeGuard free_attr([&] { posix_spawnattr_destroy(&attr); });

  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  // Whatever else the caller of start left open stays with the caller.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::string action = "serve";
  std::string exe = self_exe, target = paths.target, var = paths.var;
  std::string path_env = "PATH=/usr/bin:/bin";
  std::array<char*, 5> argv{exe.data(), action.data(), target.data(), var.data(), nullptr};
  std::array<char*, 2> envp{path_env.data(), nullptr};
  pid_t pid = 0;
  if (const int rc = posix_spawn(&pid, exe.c_str(), &files, &attr, argv.data(), envp.data()); rc != 0) {
    return base::SysError("start " + exe, rc);
  }
  return base::OK();
}

// Wakes the main thread of serve once; later calls change nothing.
class ShutdownSignal {
 public:
  static base::Result<std::unique_ptr<ShutdownSignal>> Make() {
    base::Result<UniqueFd> fd = base::EventFd();
    if (!fd.ok()) return fd.error();
    return std::unique_ptr<ShutdownSignal>(new ShutdownSignal(std::move(*fd)));
  }
  void Trigger() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_.Get(), &one, sizeof(one));
  }
  int Fd() const { return fd_.Get(); }

 private:
  explicit ShutdownSignal(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Everything serve builds, in build order. The undo steps refer to these, so they outlive them.
// The provider selection as the port reconciler's applier sees it.
class SelectionPorts final : public ports::MappingSelection {
 public:
  explicit SelectionPorts(provider::MultiSelection& selection) : selection_(selection) {}
  std::string PortEpoch() override { return selection_.PortEpoch(); }
  Error ReplacePorts(const base::Context& ctx, const std::vector<provider::ResolvedPort>& list) override {
    return selection_.ReplacePorts(ctx, list);
  }
  Error WithdrawPorts(const base::Context& ctx) override { return selection_.WithdrawPorts(ctx); }
  std::string PortEpochFor(const std::string& id) override { return selection_.PortEpochFor(id); }
  Error ReplacePortsFor(const base::Context& ctx, const std::string& id,
                        const std::vector<provider::ResolvedPort>& list) override {
    return selection_.ReplacePortsFor(ctx, id, list);
  }

 private:
  provider::MultiSelection& selection_;
};

// The binary service as managedSelection closes it on the way out.
class ServiceCloser final : public BinaryService {
 public:
  explicit ServiceCloser(binaries::Service& service) : service_(service) {}
  Error Close() override { return service_.Close(); }

 private:
  binaries::Service& service_;
};

// The provider a product's programs belong to, or "" for none.
std::string providerOf(const std::string& product) {
  if (product == binaries::kCloudflared) return provider::kCloudflare;
  if (product == binaries::kTailscale) return provider::kTailscale;
  if (product == binaries::kNetBird) return provider::kNetBird;
  return "";
}

// The checker as managedSelection sees it.
class CheckerLink final : public ConnectionChecker {
 public:
  explicit CheckerLink(connector::Checker& checker) : checker_(checker) {}
  void Reset(const std::string& provider) override { checker_.Reset(provider); }
  connector::CheckResult Check(const base::Context& ctx, const std::string& provider) override {
    return checker_.Check(ctx, provider);
  }

 private:
  connector::Checker& checker_;
};

// The checker's probe: NetBird and Tailscale reach DSM through their own networks, Cloudflare
// through its public address; IPv6 only reports whether it is connected.
connector::Probe daemonProbe(provider::MultiSelection& selection, provider::Tailscale& tailscale,
                             provider::NetBird& netbird, const cloudflare::Probe& cloudflare) {
  const auto status_of = [&selection](const std::string& id) { return selection.StatusFor(id); };
  connector::Probe others = cloudflare.For(status_of, connector::StatusProbe(status_of));
  return [&tailscale, &netbird, others = std::move(others)](const base::Context& ctx,
                                                             const std::string& provider) -> connector::ProbeResult {
    if (provider == provider::kNetBird || provider == provider::kTailscale) {
      base::Result<bool> verified =
          provider == provider::kNetBird ? netbird.Probe(ctx) : tailscale.Probe(ctx);
      if (!verified.ok()) return {false, verified.error()};
      return {*verified, base::OK()};
    }
    return others(ctx, provider);
  };
}

struct Daemon {
  UniqueFd lock;
  ports::DatastoreDetector detector;  // DSM's settings file (the build's, else DSM's own)
  std::unique_ptr<binaries::OfficialSource> source;
  std::unique_ptr<binaries::Manager> manager;
  std::unique_ptr<binaries::RuntimeAdapter> adapter;
  std::unique_ptr<AdapterBinaries> programs;
  std::unique_ptr<provider::CloudflareTunnel> cloudflare;
  provider::TailscaleExec tailscale_exec;
  std::unique_ptr<provider::Tailscale> tailscale;
  std::unique_ptr<provider::IPv6Runtime> ipv6;
  provider::NetBirdExec netbird_exec;
  std::unique_ptr<provider::NetBird> netbird;
  std::unique_ptr<provider::MultiSelection> selection;
  std::unique_ptr<connector::Async> async;
  // Destroyed before the selection: the service's worker may still be switching a provider.
  std::unique_ptr<binaries::Service> service;
  std::unique_ptr<ServiceCloser> service_closer;
  // After the runtimes it probes, before the controller that asks it.
  std::unique_ptr<connector::Checker> checker;
  std::unique_ptr<CheckerLink> checker_link;
  std::unique_ptr<managedSelection> managed;
  Error stop_error;
  std::unique_ptr<ports::ResolvedSource> port_source;
  std::unique_ptr<SelectionPorts> applier_selection;
  std::unique_ptr<ports::SelectingApplier> applier;
  std::unique_ptr<ports::Reconciler> reconciler;
  base::TaskGroup monitor;
  std::unique_ptr<nettest::Tester> network;
  std::unique_ptr<ShutdownSignal> shutdown;
  std::unique_ptr<httpd::Server> server;
  std::optional<base::SignalSubscription> signals;
};

// Restores synchronously (a failure is only logged), then starts the monitor in a background
// task with its own cancellation; returns the function that stops it and waits for it.
std::function<void()> restoreAndMonitor(const base::Context& ctx, const std::function<Error(const base::Context&)>& restore,
                                        const std::function<void(const base::Context&)>& monitor,
                                        base::TaskGroup& tasks) {
  if (Error err = restore(ctx)) connector::Logf("restore: {}", err);
  auto [monitor_ctx, cancel] = base::WithCancel(ctx);
  tasks.Go([monitor, monitor_ctx = monitor_ctx] { monitor(monitor_ctx); });
  auto handle = std::make_shared<base::CancelHandle>(std::move(cancel));
  return [handle, &tasks] {
    handle->Cancel();
    tasks.Wait();
  };
}

Error serveSteps(const Paths& paths, const Build& build, const std::string& bundle, Daemon& d, base::Cleanups& undo) {
  connector::SetLog(connector::FdLogWriter(STDERR_FILENO));

  base::Result<UniqueFd> lock = base::LockFile(paths.lock);
  if (!lock.ok()) return lock.error();
  d.lock = std::move(*lock);
  undo.Add([&d] { d.lock.Reset(); });
  // The port observation is rewritten only when it changes, so the app takes it as current
  // only while this process runs, which it tells by a POSIX record lock on the same descriptor
  // (asking never takes anything). The kernel drops it with the process however that ends, and
  // with ANY descriptor of this file the process closes: nothing else here opens the file.
  // What a previous run observed goes first.
  const ports::Store store(paths.var, ports::Running);
  if (Error err = store.ForgetObservation()) connector::Logf("port observation: {}", err);
  if (Error err = base::HoldRecordLock(d.lock.Get())) return err;
  if (bundle.empty()) {
    connector::Logf("tls: neither the system's nor the package's CA bundle is usable; the built-in default applies");
  } else {
    connector::Logf("tls: trusting the authorities of {}", bundle);
  }
  // The client programs trust the same bundle: told of it where they would not find it alone.
  connector::SetCommonEnvironment(base::CABundleEnvironment(bundle));

  // The binary stack: the official feeds, the install manager on var/binaries and the runtime
  // adapter that hands verified programs to the runtimes.
  const std::string binaries_root = base::JoinPath(paths.var, "binaries");
  d.source = std::make_unique<binaries::OfficialSource>(build.source);
  d.manager = std::make_unique<binaries::Manager>(binaries_root, *d.source);
  // A download that a crash broke off leaves its candidate directory (often well over 100 MB):
  // it goes now, under the manager's lock, rather than after some later install.
  if (Error err = d.manager->RemoveUnusedCandidates(base::Context::Background())) {
    connector::Logf("binaries: leftover downloads not removed: {}", err);
  }
  d.adapter = std::make_unique<binaries::RuntimeAdapter>(binaries_root);
  d.programs = std::make_unique<AdapterBinaries>(*d.adapter);

  // The provider runtimes, in the order cloudflare, tailscale, ipv6, netbird (those that exist
  // so far), behind the multi-provider selection.
  const ports::Detector* detector = &d.detector;
  const auto dsm_http = [detector](const base::Context& ctx) -> base::Result<int> {
    base::Result<ports::DSMPorts> dsm = detector->Detect(ctx);
    if (!dsm.ok()) return dsm.error();
    return dsm->HTTP;
  };
  cloudflare::Config cloudflare_cfg;
  cloudflare_cfg.Dir = base::JoinPath(paths.data, "cloudflare");
  binaries::RuntimeAdapter* programs = d.adapter.get();
  cloudflare_cfg.Cloudflared = [programs](const base::Context& ctx) -> base::Result<std::string> {
    base::Result<binaries::ResolvedProgram> p = programs->Resolve(ctx, binaries::kCloudflared);
    if (!p.ok()) return p.error();
    return p->Path;
  };
  cloudflare_cfg.DSMPort = dsm_http;
  cloudflare_cfg.API = build.cloudflare_api;
  cloudflare_cfg.Restart = build.restarts;
  cloudflare_cfg.RegisterTimeout = build.cloudflare_register_timeout;
  cloudflare_cfg.SteadyPoll = build.steady_watch;
  d.cloudflare = std::make_unique<provider::CloudflareTunnel>(std::move(cloudflare_cfg));
  const std::string tailscale_dir = base::JoinPath(paths.data, "tailscale");
  d.tailscale_exec.Dir = tailscale_dir;
  d.tailscale_exec.Timings = build.tailscale;
  d.tailscale_exec.Binaries = d.programs.get();
  d.tailscale = std::make_unique<provider::Tailscale>(tailscale_dir, &d.tailscale_exec);
  d.tailscale->DSMPorts = &d.detector;
  d.tailscale->ProbeCABundle = build.probe_ca_bundle;
  d.tailscale->Restarts = build.restarts;
  d.tailscale->SteadyInterval = build.steady_watch;
  d.ipv6 = std::make_unique<provider::IPv6Runtime>(paths.data);
  const std::string netbird_dir = base::JoinPath(paths.data, "netbird");
  d.netbird_exec.Dir = netbird_dir;
  d.netbird_exec.Binaries = d.programs.get();
  d.netbird = std::make_unique<provider::NetBird>(netbird_dir, &d.netbird_exec);
  d.netbird->HTTPPort = dsm_http;
  d.netbird->Restarts = build.restarts;
  d.netbird->SteadyInterval = build.steady_watch;
  const std::set<std::string> served = {provider::kCloudflare, provider::kTailscale, provider::kIPv6,
                                        provider::kNetBird};
  d.selection = std::make_unique<provider::MultiSelection>(
      paths.data,
      std::vector<provider::Runtime*>{d.cloudflare.get(), d.tailscale.get(), d.ipv6.get(), d.netbird.get()});
  d.async = std::make_unique<connector::Async>(*d.selection);

  // The job service, whose hook switches a running provider to new programs.
  d.service = std::make_unique<binaries::Service>(*d.manager, BinaryHook(*d.selection, *d.adapter, served));
  binaries::RuntimeAdapter* adapter = d.adapter.get();
  d.service->CurrentVersion = [adapter](const std::string& product) { return adapter->SelectedVersion(product); };
  binaries::Service* jobs = d.service.get();
  d.source->Progress = [jobs](const std::string& product, int64_t received, int64_t expected) {
    jobs->Progress(product, received, expected);
  };
  d.service_closer = std::make_unique<ServiceCloser>(*d.service);

  // The connection checker, closed after the controller stopped.
  cloudflare::Probe cloudflare_probe;
  cloudflare_probe.CABundle = build.probe_ca_bundle;
  cloudflare_probe.ConnectTo = build.probe_connect_to;
  d.checker = std::make_unique<connector::Checker>(daemonProbe(*d.selection, *d.tailscale, *d.netbird, cloudflare_probe),
                                                   build.checker);
  undo.Add([&d] { d.checker->Close(); });
  d.checker_link = std::make_unique<CheckerLink>(*d.checker);
  d.managed = std::make_unique<managedSelection>(*d.async, d.service_closer.get(), d.checker_link.get());
  undo.Add([&d] { d.stop_error = d.managed->Stop(); });

  // The trusted port source of the selection, and the reconciler that applies the port plan.
  d.port_source = std::make_unique<ports::ResolvedSource>(store, &d.detector);
  d.selection->SetPortSource(d.port_source.get());
  d.applier_selection = std::make_unique<SelectionPorts>(*d.selection);
  d.applier = std::make_unique<ports::SelectingApplier>(d.applier_selection.get());
  d.reconciler = std::make_unique<ports::Reconciler>(store, &d.detector, d.applier.get());
  d.reconciler->Debounce = kDebounce;
  // Only the reconciler's task records, and only what changed.
  auto recorder = std::make_shared<ports::ObservationRecorder>(store);
  // Each step also tells the Cloudflare tunnel DSM's HTTP port it just detected: a tunnel that
  // serves another port follows it, without a detection of its own.
  cloudflare::Tunnel* tunnel = &d.cloudflare->tunnel();
  d.reconciler->OnStatus = [recorder, tunnel](const ports::Snapshot& snapshot, const Error&) {
    int http = 0;
    for (const ports::Entry& e : snapshot.Entries) {
      if (e.ID == "dsm-http" && snapshot.Detection == "ready" && e.Port) http = *e.Port;
    }
    tunnel->DSMPortSeen(http);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kObservationLimit);
    (void)recorder->Record(ctx, snapshot);
    base::WorkDone();
  };

  if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT) {
    return base::SysError("remove " + paths.socket, errno);
  }
  base::Result<UniqueFd> listener = httpd::ListenUnix(paths.socket);
  if (!listener.ok()) return listener.error();
  undo.Add([socket = paths.socket] { ::unlink(socket.c_str()); });
  if (::fchmod(listener->Get(), 0600) != 0 || ::chmod(paths.socket.c_str(), 0600) != 0) {
    return base::SysError("chmod " + paths.socket, errno);
  }

  // The network test; its runs end before the daemon does.
  nettest::Targets targets = build.network;
  targets.ReleaseURLs.clear();
  for (const std::string& host : {build.source.APIHost, build.source.WebHost, build.source.PackageHost}) {
    if (!host.empty()) targets.ReleaseURLs.push_back("https://" + host + "/");
  }
  if (targets.CABundle.empty()) targets.CABundle = build.source.CABundle;
  d.network = std::make_unique<nettest::Tester>(
      [targets, timings = build.network_timings](const base::Context& ctx) {
        return nettest::Observe(ctx, targets, timings, base::SystemClock());
      },
      build.network_test);
  undo.Add([&d] { d.network->Close(); });
  nettest::Tester* network = d.network.get();
  const connector::NetworkTest network_test = [network](bool refresh) {
    return base::json::ToValue(refresh ? network->Refresh() : network->Status());
  };

  base::Result<std::unique_ptr<ShutdownSignal>> shutdown = ShutdownSignal::Make();
  if (!shutdown.ok()) return shutdown.error();
  d.shutdown = std::move(*shutdown);

  httpd::ServerOptions options;
  options.header_timeout = kHeaderTimeout;
  options.log = [](const std::string& text) { connector::Logf("control: {}", text); };
  ShutdownSignal* signal = d.shutdown.get();
  // "/binaries/" is the binary service's; everything else the control handler's.
  httpd::Handler control = connector::Handler(*d.managed, [signal] { signal->Trigger(); }, network_test);
  binaries::Service* service = d.service.get();
  d.server = std::make_unique<httpd::Server>(
      [control = std::move(control), service](httpd::Request& req) {
        // Each answer is a burst of work: what it mapped in goes back once it is made.
        base::ScopeGuard done([] { base::WorkDone(); });
        if (req.header.target().substr(0, binaries::kRoutePrefix.size()) == binaries::kRoutePrefix) {
          return service->ServeHTTP(req);
        }
        return control(req);
      },
      std::move(options));

  auto stop_monitor = restoreAndMonitor(
      base::Context::Background(), [&d](const base::Context& ctx) { return d.managed->Restore(ctx); },
      [&d, interval = build.reconcile_interval](const base::Context& ctx) { (void)d.reconciler->Run(ctx, interval); }, d.monitor);
  undo.Add(stop_monitor);

  if (Error err = d.server->Serve(std::move(*listener))) return err;
  undo.Add([&d] { d.server->Close(); });

  // The first start after the installation tests the network once by itself.
  const std::string pending = base::JoinPath(paths.var, kNetworkTestPending);
  if (::unlink(pending.c_str()) == 0) {
    connector::Logf("network test: the first start after installation runs it");
    d.network->RunAutomatically();
  }

  base::Result<base::SignalSubscription> signals = base::SignalSubscription::Subscribe();
  if (!signals.ok()) return signals.error();
  d.signals = std::move(*signals);
  undo.Add([&d] { d.signals.reset(); });

  // Serving: the code and tables only start-up used need not stay resident, nor what each burst
  // of work later maps in (base::WorkDone, at the end of every watcher's read, reconciliation
  // step and answer), nor, as a catch-all, what anything else ran; the kernel maps back in
  // whatever runs again.
  base::ReleaseAfterWork(true);
  (void)base::ReleaseProgramPages();
  base::ReleaseFreeHeap();
  auto released = std::chrono::steady_clock::now();
  for (;;) {
    std::array<pollfd, 2> fds{{{d.signals->Fd(), POLLIN, 0}, {d.shutdown->Fd(), POLLIN, 0}}};
    // Asleep until a signal, a shutdown request or the next release.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(released + kReleaseInterval -
                                                                    std::chrono::steady_clock::now());
    const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc < 0 && errno != EINTR) return base::SysError("poll", errno);
    if (rc <= 0) {
      if (const auto now = std::chrono::steady_clock::now(); now - released >= kReleaseInterval) {
        (void)base::ReleaseProgramPages();
        base::ReleaseFreeHeap();
        released = now;
      }
      continue;
    }
    if (fds[0].revents != 0) {
      const int signo = d.signals->Take();
      if (signo != 0) connector::Logf("received signal {}, shutting down", signo);
      return base::OK();
    }
    if (fds[1].revents != 0) return base::OK();
  }
}

}  // namespace

binaries::InstalledHook BinaryHook(provider::MultiSelection& selection, binaries::RuntimeAdapter& adapter,
                                   std::set<std::string> served) {
  return [&selection, &adapter, served = std::move(served)](const base::Context& ctx, const std::string& product,
                                                            const binaries::ProgramPaths&) {
    const auto prepare = [&ctx, &adapter, &product]() -> base::Result<provider::BinaryRefresh> {
      base::Result<binaries::Refresh> refresh = adapter.PrepareRefresh(ctx, product);
      if (!refresh.ok()) return refresh.error();
      return provider::BinaryRefresh{refresh->commit, refresh->rollback};
    };
    const std::string id = providerOf(product);
    Error err;
    if (served.count(id) != 0) {
      err = selection.UpdateBinaries(ctx, id, prepare);
    } else {
      // Nothing in this daemon runs these programs: the new version is simply selected.
      base::Result<provider::BinaryRefresh> refresh = prepare();
      err = refresh.ok() ? refresh->Commit() : refresh.error();
    }
    return base::Is(err, binaries::ErrSelectionCurrent) ? base::OK() : err;
  };
}

Paths Paths::From(const std::string& target, const std::string& var) {
  Paths p;
  p.target = target;
  p.var = var;
  p.data = base::JoinPath(var, "connect");
  p.socket = base::JoinPath(p.data, "control.sock");
  p.lock = base::JoinPath(p.data, "daemon.lock");
  return p;
}

Error StatusAction(const Paths& paths) { return ping(paths); }

Error StartAction(const Paths& paths, const std::string& self_exe, const Timing& timing) {
  if (!ping(paths)) return base::OK();
  if (Error err = spawnServe(self_exe, paths)) return err;
  for (int i = 0; i < timing.rounds; ++i) {
    if (!ping(paths)) return base::OK();
    (void)base::SleepFor(base::Context::Background(), timing.pause);
  }
  return ErrStartupIncomplete;
}

Error StopAction(const Paths& paths, const Timing& timing) {
  if (!socketExists(paths.socket)) return base::OK();
  if (Error err = connector::Client(paths.socket).Call(base::Context::Background(), "shutdown").error) return err;
  for (int i = 0; i < timing.rounds; ++i) {
    if (!socketExists(paths.socket)) return base::OK();
    (void)base::SleepFor(base::Context::Background(), timing.pause);
  }
  return ErrShutdownIncomplete;
}

Build WithAuthorities(Build build, const std::string& bundle) {
  if (bundle.empty()) return build;
  for (std::string* trusted : {&build.source.CABundle, &build.probe_ca_bundle, &build.cloudflare_api.CABundle}) {
    if (trusted->empty()) *trusted = bundle;
  }
  return build;
}

Error ServeAction(const Paths& paths, const Build& given) {
  // Every TLS client of the daemon trusts one bundle: the system's where DSM has one, else the
  // package's own; a build that names its own authorities (the tests') keeps them. The choice is
  // logged once this daemon holds its lock.
  const std::string bundle = base::ChooseCABundle(base::kSystemCABundles, base::PackagedCABundle(paths.target));
  const Build build = WithAuthorities(given, bundle);
  Daemon d;
  d.detector.Path = build.dsm_settings;
  Error result;
  {
    base::Cleanups undo;
    result = serveSteps(paths, build, bundle, d, undo);
  }
  if (!result && d.stop_error) result = d.stop_error;
  return result;
}

Error Run(const std::vector<std::string>& args, const std::string& self_exe, const Timing& timing,
          const Build& build) {
  if (args.size() != 3) return ErrUsage;
  const Paths paths = Paths::From(args[1], args[2]);
  if (Error err = base::MakePrivateDir(paths.data)) return err;
  const std::string& action = args[0];
  if (action == "status") return StatusAction(paths);
  if (action == "start") return StartAction(paths, self_exe, timing);
  if (action == "stop") return StopAction(paths, timing);
  if (action == "serve") return ServeAction(paths, build);
  if (action == "revoke") {
    RevokeTiming revoke;
    revoke.lock = timing;
    return RevokeAction(paths, revoke, build);
  }
  return ErrUnknownAction;
}

namespace {
std::string selfExecutable() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}
}  // namespace

int Main(int argc, char** argv, const Build& build) {
  Error err = base::BlockTerminationSignals();
  if (!err) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    err = Run(args, selfExecutable(), Timing{}, build);
  }
  if (!err) return 0;
  const std::string line = std::string(kFailureLine) + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

}  // namespace linkd
