/*
 * Runs an owned child with its standard output and error on one pipe and hands what it writes to a
 * sink, in pieces of at most 4,096 bytes that need not end at line breaks. The handle forwards
 * process questions to the wrapped child, while its thread shares the reader state, so that state
 * survives a handle that goes first.
 */
#include "connector/owned_output.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "base/fd.h"
#include "base/notification.h"

namespace connector {

namespace {

// Copies the pipe into the writer until it ends; `done` is raised then.
struct reader {
  base::UniqueFd pipe;
  OutputSink output;
  base::Notification done;

  void run() {
    std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = ::read(pipe.Get(), buf.data(), buf.size());
      if (n > 0) {
        // Without a sink the pipe is still emptied; otherwise a child that writes much would block
        // once it is full.
        if (output) output(std::string_view(buf.data(), static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    done.Notify();
  }
};

class withOutput final : public OwnedProcess {
 public:
  withOutput(std::shared_ptr<OwnedProcess> process, std::shared_ptr<reader> r, std::chrono::milliseconds grace)
      : process_(std::move(process)), reader_(std::move(r)), grace_(grace), thread_([r = reader_] { r->run(); }) {}
  ~withOutput() override {
    (void)Stop();
    if (reader_->done.HasBeenNotified()) {
      thread_.join();
    } else {
      thread_.detach();  // a descendant keeps the pipe open: the reader ends with it
    }
  }
  bool Alive() const override { return process_->Alive(); }
  void AwaitExit(const base::Context& ctx, std::chrono::milliseconds limit) const override {
    process_->AwaitExit(ctx, limit);
  }
  base::Error Stop() override {
    const base::Error err = process_->Stop();
    (void)reader_->done.WaitFor(grace_);
    return err;
  }
  std::optional<int> Pid() const override { return process_->Pid(); }
  std::optional<int> ExitStatus() const override { return process_->ExitStatus(); }

 private:
  std::shared_ptr<OwnedProcess> process_;
  std::shared_ptr<reader> reader_;
  const std::chrono::milliseconds grace_;
  std::thread thread_;
};

}  // namespace

base::Result<std::shared_ptr<OwnedProcess>> StartOwnedWithOutput(Command cmd, OutputSink output, StopTimings timings,
                                                                   std::chrono::milliseconds grace) {
  auto pipe = base::Pipe();
  if (!pipe.ok()) return pipe.error();
  auto& [read_end, write_end] = *pipe;
  cmd.Stdout = write_end.Get();
  cmd.Stderr = write_end.Get();
  base::Result<std::shared_ptr<OwnedProcess>> child = StartOwned(cmd, timings);
  // The read ends only when every write end is closed, so the daemon's own copy must go once the
  // child has its duplicates.
  write_end.Reset();
  if (!child.ok()) return child.error();
  auto r = std::make_shared<reader>();
  r->pipe = std::move(read_end);
  r->output = std::move(output);
  return std::shared_ptr<OwnedProcess>(std::make_shared<withOutput>(*child, r, grace));
}

}  // namespace connector
