// The "domain" form of the Tunnel: a sign-in through `cloudflared tunnel login`, the two API
// requests, a new named tunnel with its DNS name, the saved domain, and runs of it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <re2/re2.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/scope_guard.h"
#include "cloudflare/tunnel.h"
#include "connector/private_file.h"

namespace cloudflare {

using base::Error;
using base::Result;

namespace {

// Ten minutes, used when the configured login timeout is zero or negative.
constexpr std::chrono::milliseconds kDefaultLoginTimeout{600000};
constexpr std::chrono::seconds kDeleteLimit{30};
// One byte more than the 4,096 that parseCredentials accepts, so an oversized file cannot pass for
// one that just fits.
constexpr size_t kCreatedLimit = 4097;

// The result is dropped on purpose: the file is often not there, as before a first setup.
void removeFile(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace

std::string Tunnel::domainDir() const { return base::JoinPath(cfg_.Dir, "domain"); }

Result<savedTunnel> Tunnel::savedDomain() const { return loadDomain(domainDir()); }

// Without a subdomain, runs the saved tunnel again. With one, starts a new setup as a task and
// returns before the sign-in is done, so later failures reach the user through fail and not
// through this result.
Error Tunnel::Domain(const base::Context& ctx, const std::string& subdomain) {
  // One to 63 characters: a first, up to 61 in the middle and a last, with no hyphen at either
  // end. "a" and "my-nas" pass, "-nas" does not.
  static const re2::RE2 kLabel(R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$)");
  if (!subdomain.empty() && !re2::RE2::FullMatch(subdomain, kLabel)) return Coded("cloudflare_invalid_subdomain");
  base::MutexLock lock(mu_);
  if (subdomain.empty()) {
    // Checked before stop, so asking for a saved domain that does not exist leaves a running
    // tunnel alone.
    if (Result<savedTunnel> saved = savedDomain(); !saved.ok()) return saved.error();
    stop();
    return reconnect(ctx);
  }
  stop();
  Result<prepared> p = prepare(ctx);
  if (!p.ok()) return p.error();
  if (Error err = saveSettings(true, "domain", "")) return err;
  connector::Status waiting;
  waiting.State = connector::kStateNeedsLogin;
  waiting.Mode = "domain";
  // The prepared values and the subdomain are captured by value, so the task does not depend on
  // this call's frame.
  spawn(std::move(waiting), [this, p = *p, subdomain](const base::Context& task, uint64_t gen) {
    setUpAndRun(task, gen, p, subdomain);
  });
  return base::OK();
}

// Runs setup, configuration and launch in turn. The first failure skips the rest and reaches the
// single fail at the end; a successful launch passes the process and its run to supervise and
// returns before it.
void Tunnel::setUpAndRun(const base::Context& ctx, uint64_t gen, const prepared& p, const std::string& subdomain) {
  Error err;
  Result<savedTunnel> tunnel = setUp(ctx, gen, p.path, subdomain);
  if (tunnel.ok()) {
    Result<run> r = domainRun(tunnel->hostname, tunnel->tunnelID, p.port);
    if (r.ok()) {
      Result<launched> l = launch(p.path, *r);
      if (l.ok()) {
        supervise(ctx, gen, std::move(*l), std::move(*r));
        return;
      }
      err = l.error();
    } else {
      err = r.error();
    }
  } else {
    err = tunnel.error();
  }
  // A setup cancelled by Stop, Disable or a new start reports nothing.
  if (!ctx.Done()) fail(gen, err);
}

Result<savedTunnel> Tunnel::setUp(const base::Context& ctx, uint64_t gen, const std::string& program,
                                  const std::string& subdomain) {
  // cloudflared gets this folder as its home, which is why its login leaves the certificate under
  // ".cloudflared" in it.
  const std::string home = base::JoinPath(cfg_.Dir, "home");
  const std::string config_dir = base::JoinPath(home, ".cloudflared");
  if (base::MakePrivateDir(config_dir)) return Coded("cloudflare_save_failed");
  // The certificate carries an API token: it lives only as long as this setup.
  const std::string cert_path = base::JoinPath(config_dir, "cert.pem");
  // An old certificate must go first. signIn reports success whenever the login process has ended,
  // so a leftover file would pass for a new sign-in.
  removeFile(cert_path);
  base::ScopeGuard forget_cert([&cert_path] { removeFile(cert_path); });

  if (Error err = signIn(ctx, gen, program)) return err;
  Result<cert> c = readCert(cert_path);
  if (!c.ok()) return Coded("cloudflare_login_failed");
  Result<std::string> zone = cfg_.API.ZoneName(ctx, *c);
  if (!zone.ok()) return zone.error();
  // "nas" in the zone "example.net" gives "nas.example.net". The label was checked on its own
  // before; the joined name is checked here.
  const std::string hostname = subdomain + "." + *zone;
  if (!validHostname(hostname)) return Coded("cloudflare_invalid_hostname");
  set(gen, [&hostname](connector::Status& s) {
    s.State = connector::kStateConnecting;
    s.LoginURL.clear();
    s.Hostname = hostname;
  });
  // Asked before anything is created, so a name in use leaves no tunnel behind in the account.
  Result<bool> taken = cfg_.API.NameInUse(ctx, *c, hostname);
  if (!taken.ok()) return taken.error();
  if (*taken) return Coded("cloudflare_name_taken");

  Result<credentials> creds = create(ctx, program, cert_path, subdomain, c->accountID);
  if (!creds.ok()) return creds.error();
  Command route;
  route.Path = program;
  route.Args = {"tunnel", "--origincert", cert_path, "route", "dns", creds->tunnelID, hostname};
  route.Home = home;
  // Run returns an error, so a true value here means that the command failed.
  if (launcher_->Run(ctx, route)) {
    // The name does not point at the new tunnel: take the tunnel away again, whatever became of
    // the setup's own context.
    auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), kDeleteLimit);
    // The copy keeps the program and the home folder; just the arguments change.
    Command remove = route;
    remove.Args = {"tunnel", "--origincert", cert_path, "delete", creds->tunnelID};
    (void)launcher_->Run(bounded, remove);
    return Coded("cloudflare_route_failed");
  }
  // Saved after the DNS route is in place, so a domain that can be loaded again has had its name
  // routed.
  if (saveDomain(domainDir(), *creds, hostname)) return Coded("cloudflare_save_failed");
  return savedTunnel{hostname, creds->tunnelID};
}

// Runs the login command until it exits, the time limit passes or the context ends, and publishes
// the sign-in URL when it appears in the output. Success here means just that the process ended.
Error Tunnel::signIn(const base::Context& ctx, uint64_t gen, const std::string& program) {
  // Shared between the output callback and the loop below, so it lives as long as either needs it.
  auto scanner = std::make_shared<lines>(loginURLFromOutput);
  Command login;
  login.Path = program;
  login.Args = {"tunnel", "login"};
  login.Home = base::JoinPath(cfg_.Dir, "home");
  login.Output = [scanner](std::string_view bytes) { scanner->Write(bytes); };
  // Started on a background context: a cancelled ctx is noticed by the wait in the loop, and the
  // guard below stops the process on each way out.
  Result<std::shared_ptr<connector::Process>> process = launcher_->Start(base::Context::Background(), login);
  if (!process.ok()) return Coded("cloudflare_login_failed");
  base::ScopeGuard stop_login([&process] { (void)(*process)->Stop(); });

  const auto limit = cfg_.LoginTimeout.count() > 0 ? cfg_.LoginTimeout : kDefaultLoginTimeout;
  const auto poll = cfg_.Poll.count() > 0 ? cfg_.Poll : std::chrono::milliseconds(1000);
  const auto deadline = base::SteadyClock::now() + limit;
  std::string shown;
  for (;;) {
    // Whether the sign-in worked is told by the certificate it left.
    if (!(*process)->Alive()) return base::OK();
    // The status is updated when the URL is new, not on every poll.
    if (const std::string url = scanner->found(); !url.empty() && url != shown) {
      shown = url;
      set(gen, [&url](connector::Status& s) { s.LoginURL = url; });
    }
    const auto left = deadline - base::SteadyClock::now();
    if (left <= base::Duration::zero()) return Coded("cloudflare_login_timeout");
    // With a poll of 1,000 ms and 300 ms left it waits 300 ms, so the time limit is not overrun by
    // a whole poll.
    if (Error err = ctx.Wait(std::min<base::Duration>(poll, left))) return err;
  }
}

Result<credentials> Tunnel::create(const base::Context& ctx, const std::string& program, const std::string& cert_path,
                                   const std::string& subdomain, const std::string& account_id) {
  const Error failed = Coded("cloudflare_create_failed");
  // The random suffix lets a subdomain be set up again without reusing the earlier tunnel's name.
  const std::string suffix = base::RandomHex(4);
  if (suffix.empty()) return failed;
  const std::string home = base::JoinPath(cfg_.Dir, "home");
  const std::string created = base::JoinPath(home, "created.json");
  // Clears a leftover, so what is read below comes from this run. The guard removes the file again
  // because it holds the tunnel's secret; saveDomain writes the copy that is kept.
  removeFile(created);
  base::ScopeGuard forget_created([&created] { removeFile(created); });
  Command cmd;
  cmd.Path = program;
  cmd.Args = {"tunnel", "--origincert", cert_path, "create", "--credentials-file", created,
              "corvane-" + subdomain + "-" + suffix};
  cmd.Home = home;
  if (launcher_->Run(ctx, cmd)) return failed;
  // A symbolic link is refused, and a FIFO cannot block the open.
  Result<base::UniqueFd> fd = base::Open(created, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) return failed;
  Result<std::string> data = base::ReadLimited(fd->Get(), kCreatedLimit);
  if (!data.ok()) return failed;
  Result<credentials> creds = parseCredentials(*data);
  // The new tunnel must belong to the account named in the sign-in certificate.
  if (!creds.ok() || creds->accountTag != account_id) return failed;
  return creds;
}

// Writes "config.yml" for the given port and describes how to run the tunnel from it. The port is
// in that file and not in the arguments, so a moved port means calling this again, as retarget
// does.
Result<Tunnel::run> Tunnel::domainRun(const std::string& hostname, const std::string& tunnel_id, int port) const {
  const std::string config = base::JoinPath(domainDir(), "config.yml");
  const std::string creds = base::JoinPath(domainDir(), "credentials.json");
  if (connector::WritePrivate(config, configYAML(tunnel_id, creds, hostname, port))) {
    return Coded("cloudflare_save_failed");
  }
  run r;
  r.mode = "domain";
  r.hostname = hostname;
  r.port = port;
  // The paths and the id are copied into the function because it is called after this method has
  // returned. The metrics address is filled in by that caller.
  r.args = [config, creds, tunnel_id](const std::string& metrics) {
    return std::vector<std::string>{"tunnel", "--no-autoupdate", "--config", config, "--metrics", metrics,
                                    "run", "--credentials-file", creds, tunnel_id};
  };
  // DSM moved: the configuration names the new port.
  r.retarget = [this, hostname, tunnel_id](int moved) { return domainRun(hostname, tunnel_id, moved); };
  return r;
}

// Needs no sign-in and no API request: the saved files are enough. Domain calls it with mu_ held
// and the old run already stopped.
Error Tunnel::reconnect(const base::Context& ctx) {
  Result<savedTunnel> saved = savedDomain();
  if (!saved.ok()) return saved.error();
  Result<prepared> p = prepare(ctx);
  if (!p.ok()) return p.error();
  if (Error err = saveSettings(true, "domain", "")) return err;
  Result<run> r = domainRun(saved->hostname, saved->tunnelID, p->port);
  if (!r.ok()) return r.error();
  return serve(ctx, p->path, std::move(*r));
}

}  // namespace cloudflare
