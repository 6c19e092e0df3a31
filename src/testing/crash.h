// Test helper: runs a writer in a child process that ends the moment a file replacement reaches
// a given step, as a crash there would. For tests only; call it from a single-threaded test.
#pragma once

#include <functional>

#include "base/file.h"

namespace testing_support {

// The exit status of the child that StopWriterAt ends at the step.
inline constexpr int kStoppedAtStep = 42;

// Forks; the child runs `writer` with the replacement hook set to end it when a replacement
// reaches `step` for the `occurrence`-th time (counting from 1), exiting with kStoppedAtStep,
// or with 1 if that never came. Returns the child's exit status (-1 when it died of a signal).
int StopWriterAt(base::ReplaceStep step, const std::function<void()>& writer, int occurrence = 1);

// Every step, in order.
inline constexpr base::ReplaceStep kReplaceSteps[] = {
    base::ReplaceStep::kCreated, base::ReplaceStep::kWritten, base::ReplaceStep::kFlushed,
    base::ReplaceStep::kClosed,  base::ReplaceStep::kRenamed, base::ReplaceStep::kDirectoryFlushed};

}  // namespace testing_support
