// Runs one DSM probe and prints its error code ("ok" on success), for tests that run it in a
// network namespace of its own.
#include <cstdio>

#include "cloudflare/probe.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const cloudflare::Probe probe;
  const base::Error err = probe.Check(base::Context::Background(), argv[1]);
  std::printf("%s\n", err ? base::ErrorCode(err).c_str() : "ok");
  return 0;
}
