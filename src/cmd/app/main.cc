// The app program: the package's back end for the DSM page, one CGI request per process.
#include <unistd.h>

#include <string>
#include <vector>

#include "app/entry/entry.h"

extern char** environ;

int main() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return appentry::Main(env, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}
