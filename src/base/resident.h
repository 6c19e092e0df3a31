// Gives the pages a long-running program touched while starting back to the kernel once it
// has settled, so that only what it keeps running stays resident. Thread-safe.
#pragma once

#include "base/error.h"

namespace base {

// Unmaps from this process the resident pages of the executable's read-only segments (its code
// and constant data), which the process never writes: the kernel maps each back in from the file
// or the page cache the next time it is used. Writable segments (relocated data among them) and
// everything else mapped are left alone; so is all of it while a debugger is attached. Safe at
// any time; costs page faults only.
Error ReleaseProgramPages();

// Hands the free memory of every malloc arena back to the kernel (glibc's malloc_trim), so that
// what the threads of a busy while allocated and freed stops counting as resident. Nothing in a
// sanitizer build, whose allocator is the sanitizer's. Thread-safe; costs a walk of the free
// lists.
void ReleaseFreeHeap();

// A burst of work has ended (a watcher's read, a reconciliation step): in a
// program that asked for it with ReleaseAfterWork(true), what the burst mapped in goes back at
// once (ReleaseProgramPages and ReleaseFreeHeap), so that an idle daemon holds only what it
// keeps between bursts; elsewhere nothing happens. Thread-safe.
void ReleaseAfterWork(bool on);
void WorkDone();

}  // namespace base
