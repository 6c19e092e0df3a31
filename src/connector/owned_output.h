// Owned children whose output is read: StartOwnedWithOutput starts a child like StartOwned
// with its standard output and error on one pipe, which a thread of the handle's own copies
// into a writer until the pipe ends. The handle is safe from any thread; the writer is called
// from the reading thread only.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "connector/owned.h"

namespace connector {

using OutputSink = std::function<void(std::string_view)>;

// Stop waits for the reading to end at most `grace` after the child stopped (a descendant
// that keeps the pipe open is left to end it); the writer may be empty.
base::Result<std::shared_ptr<OwnedProcess>> StartOwnedWithOutput(Command cmd, OutputSink output,
                                                                   StopTimings timings = {},
                                                                   std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace connector
