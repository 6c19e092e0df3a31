/*
 * Turns a Command into an owned connector process, in one helper that both entry points share.
 * Start hands the process to the caller, while Run keeps it and polls until it exits or the
 * context ends.
 */
#include "cloudflare/launcher.h"

#include "connector/owned_output.h"

namespace cloudflare {

using base::Error;

namespace {

constexpr std::chrono::seconds kOutputGrace{5};

const Error ErrFailed = base::NewError("cloudflared failed");

base::Result<std::shared_ptr<connector::OwnedProcess>> launch(const Command& cmd) {
  connector::Command c;
  c.Path = cmd.Path;
  // The path is also the first argument, since a program expects its own name there.
  c.Args.push_back(cmd.Path);
  c.Args.insert(c.Args.end(), cmd.Args.begin(), cmd.Args.end());
  c.Env = {"PATH=/usr/bin:/bin", "HOME=" + cmd.Home};
  return connector::StartOwnedWithOutput(std::move(c), cmd.Output, connector::StopTimings{}, kOutputGrace);
}

}  // namespace

base::Result<std::shared_ptr<connector::Process>> ExecLauncher::Start(const base::Context&, const Command& cmd) {
  base::Result<std::shared_ptr<connector::OwnedProcess>> p = launch(cmd);
  if (!p.ok()) return p.error();
  return std::shared_ptr<connector::Process>(*p);
}

Error ExecLauncher::Run(const base::Context& ctx, const Command& cmd) {
  base::Result<std::shared_ptr<connector::OwnedProcess>> p = launch(cmd);
  if (!p.ok()) return p.error();
  while ((*p)->Alive()) {
    // Looked at about every 20 ms; a cancelled run is stopped first and reports the context's
    // error, not ErrFailed.
    if (ctx.Done()) {
      (void)(*p)->Stop();
      return ctx.Err();
    }
    (void)ctx.Wait(std::chrono::milliseconds(20));
  }
  return (*p)->ExitStatus() == 0 ? base::OK() : ErrFailed;
}

}  // namespace cloudflare
