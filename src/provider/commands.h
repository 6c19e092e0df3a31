// Running the providers' client programs: a short command whose standard output is wanted
// (Run, or RunReading for output too large to hold), a long-running program whose output is
// discarded (Start) or kept for reading (StartReading), all with a fixed, minimal environment
// and as owned children. OSCommands holds no mutable state; any number of runs may proceed at
// once.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"
#include "connector/owned.h"

namespace provider {

inline constexpr size_t kOutputLimit = 65536;
// The most a status listing read through RunReading may hold in all (large networks list every
// peer); at most kOutputLimit of it is held at a time.
inline constexpr size_t kLargeOutputLimit = 16u << 20;

// Receives a streamed program's output as it comes.
using OutputWriter = std::function<void(std::string_view)>;
// Consumes a program's standard output as a stream while the program runs. The stream ends
// early (as a read failure) at the byte limit, when the context ends, or when a run of more
// than kOutputLimit bytes holds no '"' (no JSON token is that long).
using OutputReader = std::function<base::Error(std::istream&)>;

// A long-running program with its output (standard output and error) readable without
// blocking; `Output` is invalid when the runner keeps no output.
struct ReadableProcess {
  std::shared_ptr<connector::Process> Process;
  base::UniqueFd Output;
};

// What the Tailscale and NetBird sessions need of a command runner. Streaming a command and
// stopping the streamed login are optional; the NetBird session asks before it uses them.
class TailscaleCommands {
 public:
  virtual ~TailscaleCommands() = default;
  virtual base::Result<std::string> Run(const base::Context& ctx, const std::string& name,
                                        const std::vector<std::string>& args) const = 0;
  virtual base::Result<std::shared_ptr<connector::Process>> Start(const std::string& name,
                                                                  const std::vector<std::string>& args) const = 0;
  // Runs `name` like Run, handing its standard output to `read` as it comes: at most `limit`
  // bytes in all. Fails like Run, and with `read`'s error. The default reads Run's output.
  virtual base::Error RunReading(const base::Context& ctx, const std::string& name,
                                 const std::vector<std::string>& args, size_t limit,
                                 const OutputReader& read) const;
  // Starts `name` like Start, keeping its output for the caller to read. The default keeps none.
  virtual base::Result<ReadableProcess> StartReading(const std::string& name,
                                                     const std::vector<std::string>& args) const;
  // Starts `name` like Start with its standard output and error going to `output`, from a
  // thread of the process's own, until the program ends. The default discards the output.
  virtual base::Result<std::shared_ptr<connector::Process>> StartLogged(const std::string& name,
                                                                        const std::vector<std::string>& args,
                                                                        const OutputWriter& output) const;
  virtual bool HasStream() const { return false; }
  // Runs `name` with standard output and error going to `output` until it ends or `ctx` ends.
  virtual base::Error Stream(const base::Context& ctx, const std::string& name, const OutputWriter& output,
                             const std::vector<std::string>& args) const;
  virtual bool HasStopLogin() const { return false; }
  // Stops the program Stream runs, if any.
  virtual base::Error StopLogin() const;
};

class OSCommands : public TailscaleCommands {
 public:
  std::string Dir;               // working and home directory of every program
  std::vector<std::string> Env;  // extra entries after the fixed ones
  std::chrono::milliseconds Tick{10};  // how often a run looks at its program and context

  // Runs `name` with `args` and returns its standard output. Every failure (start error,
  // non-zero or missing exit status, more than 64 KiB of output, an ended context) is
  // ErrUnavailable; the output of a failed run is never returned.
  base::Result<std::string> Run(const base::Context& ctx, const std::string& name,
                                const std::vector<std::string>& args) const override;
  // Starts `name` as an owned child with standard output and error discarded.
  base::Result<std::shared_ptr<connector::Process>> Start(const std::string& name,
                                                          const std::vector<std::string>& args) const override;
  base::Error RunReading(const base::Context& ctx, const std::string& name, const std::vector<std::string>& args,
                         size_t limit, const OutputReader& read) const override;
  // Standard output and error go to a pipe whose reading end (non-blocking, close-on-exec) is
  // returned; the caller reads it often enough that the program never blocks on a full pipe.
  base::Result<ReadableProcess> StartReading(const std::string& name,
                                             const std::vector<std::string>& args) const override;
  base::Result<std::shared_ptr<connector::Process>> StartLogged(const std::string& name,
                                                                const std::vector<std::string>& args,
                                                                const OutputWriter& output) const override;

  // The command as it would be started: program, arguments, environment, directory.
  connector::Command prepare(const std::string& name, const std::vector<std::string>& args) const;

 private:
  base::Result<std::pair<std::shared_ptr<connector::OwnedProcess>, base::UniqueFd>> startPiped(
      const std::string& name, const std::vector<std::string>& args, bool errors) const;
};

}  // namespace provider
