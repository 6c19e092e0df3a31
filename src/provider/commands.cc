#include "provider/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <sstream>
#include <streambuf>

#include "base/fd.h"
#include "connector/owned_output.h"
#include "provider/errors.h"

namespace provider {

using base::Error;
using base::Result;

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

// A program's standard output as a stream buffer over the non-blocking reading end of its
// pipe. It ends at the pipe's end, once the program is gone and nothing more is there, at the
// byte limit, when the context ends, or after more than kOutputLimit bytes without a '"'.
class pipeReader final : public std::streambuf {
 public:
  pipeReader(int fd, const connector::OwnedProcess& process, const base::Context& ctx, size_t limit,
             std::chrono::milliseconds tick)
      : fd_(fd), process_(process), ctx_(ctx), limit_(limit), tick_(tick) {}

  // Whether the stream ended for a reason other than the pipe's end.
  bool failed() const { return failed_; }

  // Reads and drops whatever is left until the stream ends.
  void discardRest() {
    while (underflow() != traits_type::eof()) setg(eback(), egptr(), egptr());
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (!ended_) {
      if (ctx_.Done()) return end(true);
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n > 0) return take(static_cast<size_t>(n));
      if (n == 0) return end(false);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return end(true);
      // Nothing there now: once the program is gone, what a descendant may still hold open
      // is not waited for.
      if (!process_.Alive()) {
        const ssize_t last = ::read(fd_, buf_.data(), buf_.size());
        return last > 0 ? take(static_cast<size_t>(last)) : end(false);
      }
      pollfd p{fd_, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(tick_.count()));
    }
    return traits_type::eof();
  }

 private:
  int_type take(size_t n) {
    total_ += n;
    if (total_ > limit_) return end(true);
    for (size_t i = 0; i < n; ++i) {
      unquoted_ = buf_[i] == '"' ? 0 : unquoted_ + 1;
      if (unquoted_ > kOutputLimit) return end(true);
    }
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(buf_[0]);
  }
  int_type end(bool failed) {
    ended_ = true;
    failed_ = failed_ || failed;
    return traits_type::eof();
  }

  const int fd_;
  const connector::OwnedProcess& process_;
  const base::Context& ctx_;
  const size_t limit_;
  const std::chrono::milliseconds tick_;
  std::array<char, 16384> buf_{};
  size_t total_ = 0, unquoted_ = 0;
  bool ended_ = false, failed_ = false;
};

}  // namespace

Error TailscaleCommands::RunReading(const base::Context& ctx, const std::string& name,
                                    const std::vector<std::string>& args, size_t limit,
                                    const OutputReader& read) const {
  Result<std::string> out = Run(ctx, name, args);
  if (!out.ok()) return out.error();
  if (out->size() > limit) return ErrUnavailable;
  std::istringstream in(*out);
  return read(in);
}

Result<ReadableProcess> TailscaleCommands::StartReading(const std::string& name,
                                                        const std::vector<std::string>& args) const {
  Result<std::shared_ptr<connector::Process>> process = Start(name, args);
  if (!process.ok()) return process.error();
  return ReadableProcess{std::move(*process), base::UniqueFd()};
}

Result<std::shared_ptr<connector::Process>> TailscaleCommands::StartLogged(const std::string& name,
                                                                         const std::vector<std::string>& args,
                                                                         const OutputWriter&) const {
  return Start(name, args);
}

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

Result<std::shared_ptr<connector::Process>> OSCommands::StartLogged(const std::string& name,
                                                                  const std::vector<std::string>& args,
                                                                  const OutputWriter& output) const {
  auto child = connector::StartOwnedWithOutput(prepare(name, args), output);
  if (!child.ok()) return child.error();
  return std::shared_ptr<connector::Process>(*child);
}

// The program started as an owned child with its standard output (and standard error, with
// `errors`) going to a pipe whose reading end, non-blocking, is returned; the program writes to
// an ordinary pipe.
Result<std::pair<std::shared_ptr<connector::OwnedProcess>, base::UniqueFd>> OSCommands::startPiped(
    const std::string& name, const std::vector<std::string>& args, bool errors) const {
  auto pipe = base::Pipe();
  if (!pipe.ok()) return ErrUnavailable;
  auto& [read_end, write_end] = *pipe;
  if (::fcntl(read_end.Get(), F_SETFL, O_NONBLOCK) != 0) return ErrUnavailable;
  connector::Command cmd = prepare(name, args);
  cmd.Stdout = write_end.Get();
  if (errors) cmd.Stderr = write_end.Get();
  auto child = connector::StartOwned(cmd);
  write_end.Reset();
  if (!child.ok()) return ErrUnavailable;
  return std::pair<std::shared_ptr<connector::OwnedProcess>, base::UniqueFd>{*child, std::move(read_end)};
}

Result<ReadableProcess> OSCommands::StartReading(const std::string& name, const std::vector<std::string>& args) const {
  auto started = startPiped(name, args, true);
  if (!started.ok()) return started.error();
  return ReadableProcess{std::move(started->first), std::move(started->second)};
}

Error OSCommands::RunReading(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args,
                             size_t limit, const OutputReader& read) const {
  auto started = startPiped(name, args, false);
  if (!started.ok()) return started.error();
  auto& [process, read_end] = *started;

  pipeReader buffer(read_end.Get(), *process, ctx, limit, Tick);
  std::istream in(&buffer);
  const Error read_err = read(in);
  if (read_err || buffer.failed()) {
    (void)process->Stop();
    return read_err ? read_err : ErrUnavailable;
  }
  buffer.discardRest();
  while (process->Alive()) {
    if (ctx.Done()) {
      (void)process->Stop();
      return ErrUnavailable;
    }
    (void)ctx.Wait(Tick);
  }
  if (buffer.failed() || process->ExitStatus() != 0) return ErrUnavailable;
  return base::OK();
}

base::Result<std::string> OSCommands::Run(const base::Context& ctx, const std::string& name,
                                          const std::vector<std::string>& args) const {
  auto started = startPiped(name, args, false);
  if (!started.ok()) return started.error();
  auto& [process, read_end] = *started;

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
