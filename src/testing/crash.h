// Test helper: runs a writer in a child process that ends the moment a file replacement reaches
// a given step, as a crash there would. For tests only; call it from a single-threaded test.
#pragma once

#include <functional>
#include <string>

#include "base/file.h"

namespace testing_support {

// Forks and runs `fn` in the child, which exits with what it returns. Returns that exit status,
// -1 when the child died of a signal and -2 when it could not be started or waited for.
int InChild(const std::function<int()>& fn);

// Exit statuses of OnFullDisk's child that are not the check's own.
inline constexpr int kNoPrivateMount = 77;  // no private mount namespace here (not root): skip
inline constexpr int kFullDiskSetup = 76;   // the small file system could not be set up or filled

// Runs `check` in a child process in a private mount namespace where `dir` (an existing empty
// directory) is a fresh 64 KiB tmpfs: `prepare` first writes what must survive (false: setup
// failed), then the rest of the space is filled by a file "filler", then `check` runs and its
// return is the child's exit status.
int OnFullDisk(const std::string& dir, const std::function<bool()>& prepare, const std::function<int()>& check);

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
