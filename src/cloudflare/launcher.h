// Running `cloudflared`: a run to completion and an owned background process, with a fixed
// two-entry environment and the program's output going to a writer. ExecLauncher holds no
// state of its own and is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "connector/controller.h"

namespace cloudflare {

// One `cloudflared` invocation.
struct Command {
  std::string Path;
  std::vector<std::string> Args;
  std::string Home;                                 // the process's HOME
  std::function<void(std::string_view)> Output;     // standard output and error; may be empty
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Runs the command to completion; cancelled with `ctx`. A non-zero exit is an error.
  virtual base::Error Run(const base::Context& ctx, const Command& cmd) = 0;
  // Starts the command as an owned background process that outlives `ctx`.
  virtual base::Result<std::shared_ptr<connector::Process>> Start(const base::Context& ctx, const Command& cmd) = 0;
};

// The environment is exactly "PATH=/usr/bin:/bin" and "HOME=" + Home; the output is read on a
// task of its own until the pipe ends, and abandoned 5 s after the process was stopped.
class ExecLauncher final : public Launcher {
 public:
  base::Error Run(const base::Context& ctx, const Command& cmd) override;
  base::Result<std::shared_ptr<connector::Process>> Start(const base::Context& ctx, const Command& cmd) override;
};

}  // namespace cloudflare
