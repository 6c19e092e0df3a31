#include "provider/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fd.h"
#include "provider/errors.h"

namespace provider {

using base::Error;

namespace {

// The program path: a name without a slash is looked up in the fixed PATH.
std::string programPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    const std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// Standard output, refusing to grow beyond the limit. Once refused, the run has failed;
// the pipe is still drained so the program never blocks on it.
class limitedOutput {
 public:
  void Write(const char* data, size_t n) {
    if (overflow_ || buf_.size() + n > kOutputLimit) {
      overflow_ = true;
      return;
    }
    buf_.append(data, n);
  }
  bool overflow() const { return overflow_; }
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
  bool overflow_ = false;
};

// Reads what is available now; false once the pipe reached its end.
bool drain(int fd, limitedOutput& out) {
  std::array<char, 16384> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      out.Write(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    return errno == EINTR || errno == EAGAIN;
  }
}

}  // namespace

Error TailscaleCommands::Stream(const base::Context&, const std::string&, const OutputWriter&,
                                const std::vector<std::string>&) const {
  return ErrUnavailable;
}

Error TailscaleCommands::StopLogin() const { return base::OK(); }

connector::Command OSCommands::prepare(const std::string& name, const std::vector<std::string>& args) const {
  connector::Command cmd;
  cmd.Path = programPath(name);
  cmd.Args.push_back(name);
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  cmd.Dir = Dir;
  cmd.Env = {"PATH=/usr/bin:/bin", "HOME=" + Dir, "TS_NO_LOGS_NO_SUPPORT=true"};
  cmd.Env.insert(cmd.Env.end(), Env.begin(), Env.end());
  return cmd;
}

base::Result<std::shared_ptr<connector::Process>> OSCommands::Start(const std::string& name,
                                                                    const std::vector<std::string>& args) const {
  auto child = connector::StartOwned(prepare(name, args));
  if (!child.ok()) return child.error();
  return std::shared_ptr<connector::Process>(*child);
}

base::Result<std::string> OSCommands::Run(const base::Context& ctx, const std::string& name,
                                          const std::vector<std::string>& args) const {
  auto pipe = base::Pipe();
  if (!pipe.ok()) return ErrUnavailable;
  auto& [read_end, write_end] = *pipe;
  // Only the reading side is non-blocking; the program writes to an ordinary pipe.
  if (::fcntl(read_end.Get(), F_SETFL, O_NONBLOCK) != 0) return ErrUnavailable;
  connector::Command cmd = prepare(name, args);
  cmd.Stdout = write_end.Get();
  auto child = connector::StartOwned(cmd);
  write_end.Reset();
  if (!child.ok()) return ErrUnavailable;
  std::shared_ptr<connector::OwnedProcess> process = *child;

  limitedOutput out;
  bool open = true;
  while (process->Alive()) {
    if (ctx.Done()) {
      (void)process->Stop();
      return ErrUnavailable;
    }
    pollfd p{read_end.Get(), POLLIN, 0};
    const int timeout = static_cast<int>(Tick.count());
    if (open && ::poll(&p, 1, timeout) > 0) {
      open = drain(read_end.Get(), out);
    } else if (!open) {
      (void)ctx.Wait(Tick);
    }
  }
  // The program ended: collect what it wrote last. A descendant still holding the pipe
  // cannot keep the run waiting: only what is there now is read.
  if (open) drain(read_end.Get(), out);
  if (out.overflow() || process->ExitStatus() != 0) return ErrUnavailable;
  return out.take();
}

}  // namespace provider
