#include "cloudflare/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "base/fd.h"
#include "base/notification.h"
#include "connector/owned.h"

namespace cloudflare {

using base::Error;

namespace {

constexpr std::chrono::seconds kOutputGrace{5};

const Error ErrFailed = base::NewError("cloudflared failed");

// Copies the pipe into the writer until it ends; `done` is raised then.
struct reader {
  base::UniqueFd pipe;
  std::function<void(std::string_view)> output;
  base::Notification done;

  void run() {
    std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = ::read(pipe.Get(), buf.data(), buf.size());
      if (n > 0) {
        if (output) output(std::string_view(buf.data(), static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    done.Notify();
  }
};

// An owned process whose output is read by a task that the process handle owns.
class launched final : public connector::Process {
 public:
  launched(std::shared_ptr<connector::OwnedProcess> process, std::shared_ptr<reader> r)
      : process_(std::move(process)), reader_(std::move(r)), thread_([r = reader_] { r->run(); }) {}
  ~launched() override {
    (void)Stop();
    if (reader_->done.HasBeenNotified()) {
      thread_.join();
    } else {
      thread_.detach();  // a descendant keeps the pipe open: the reader ends with it
    }
  }
  bool Alive() const override { return process_->Alive(); }
  Error Stop() override {
    const Error err = process_->Stop();
    (void)reader_->done.WaitFor(kOutputGrace);
    return err;
  }
  std::optional<int> Pid() const override { return process_->Pid(); }
  std::optional<int> ExitStatus() const { return process_->ExitStatus(); }

 private:
  std::shared_ptr<connector::OwnedProcess> process_;
  std::shared_ptr<reader> reader_;
  std::thread thread_;
};

base::Result<std::shared_ptr<launched>> launch(const Command& cmd) {
  auto pipe = base::Pipe();
  if (!pipe.ok()) return pipe.error();
  auto& [read_end, write_end] = *pipe;
  connector::Command c;
  c.Path = cmd.Path;
  c.Args.push_back(cmd.Path);
  c.Args.insert(c.Args.end(), cmd.Args.begin(), cmd.Args.end());
  c.Env = {"PATH=/usr/bin:/bin", "HOME=" + cmd.Home};
  c.Stdout = write_end.Get();
  c.Stderr = write_end.Get();
  base::Result<std::shared_ptr<connector::OwnedProcess>> child = connector::StartOwned(c);
  write_end.Reset();
  if (!child.ok()) return child.error();
  auto r = std::make_shared<reader>();
  r->pipe = std::move(read_end);
  r->output = cmd.Output;
  return std::make_shared<launched>(*child, r);
}

}  // namespace

base::Result<std::shared_ptr<connector::Process>> ExecLauncher::Start(const base::Context&, const Command& cmd) {
  base::Result<std::shared_ptr<launched>> p = launch(cmd);
  if (!p.ok()) return p.error();
  return std::shared_ptr<connector::Process>(*p);
}

Error ExecLauncher::Run(const base::Context& ctx, const Command& cmd) {
  base::Result<std::shared_ptr<launched>> p = launch(cmd);
  if (!p.ok()) return p.error();
  while ((*p)->Alive()) {
    if (ctx.Done()) {
      (void)(*p)->Stop();
      return ctx.Err();
    }
    (void)ctx.Wait(std::chrono::milliseconds(20));
  }
  return (*p)->ExitStatus() == 0 ? base::OK() : ErrFailed;
}

}  // namespace cloudflare
