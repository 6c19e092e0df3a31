// Test program: replaces one file through ReplaceFile, so a test can watch its system calls.
//   replace_file_writer PATH DATA
#include <cstdio>

#include "base/file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: replace_file_writer PATH DATA\n");
    return 2;
  }
  if (base::Error err = base::ReplaceFile(argv[1], argv[2], ".state-")) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
