// Running the providers' client programs: a short command whose standard output is wanted
// (Run) and a long-running program whose output is discarded (Start), both with a fixed,
// minimal environment and as owned children. OSCommands holds no mutable state; any number of
// runs may proceed at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "connector/owned.h"

namespace provider {

inline constexpr size_t kOutputLimit = 65536;

// Receives a streamed program's output as it comes.
using OutputWriter = std::function<void(std::string_view)>;

// What the Tailscale and NetBird sessions need of a command runner. Streaming a command and
// stopping the streamed login are optional; the NetBird session asks before it uses them.
class TailscaleCommands {
 public:
  virtual ~TailscaleCommands() = default;
  virtual base::Result<std::string> Run(const base::Context& ctx, const std::string& name,
                                        const std::vector<std::string>& args) const = 0;
  virtual base::Result<std::shared_ptr<connector::Process>> Start(const std::string& name,
                                                                  const std::vector<std::string>& args) const = 0;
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

  // The command as it would be started: program, arguments, environment, directory.
  connector::Command prepare(const std::string& name, const std::vector<std::string>& args) const;
};

}  // namespace provider
