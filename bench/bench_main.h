// The benchmark programs' shared main: runs the program and turns an exception that escapes it
// into a message and exit status 1. Single-threaded use.
#pragma once

#include <cstdio>
#include <exception>

namespace bench {

inline int Guarded(const char* name, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace bench
