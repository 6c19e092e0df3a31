// Test helper program: starts one owned child ("sleep 60"), prints its pid and then waits to
// be killed, so a test can show that the child does not outlive it.
#include <unistd.h>

#include <cstdio>

#include "connector/owned.h"

int main() {
  connector::Command cmd;
  cmd.Path = "/bin/sh";
  cmd.Args = {"sh", "-c", "echo $$; exec sleep 60"};
  cmd.Env = {"PATH=/usr/bin:/bin"};
  cmd.Stdout = STDOUT_FILENO;
  auto child = connector::StartOwned(cmd);
  if (!child.ok()) return 1;
  ::sleep(60);
  return 0;
}
