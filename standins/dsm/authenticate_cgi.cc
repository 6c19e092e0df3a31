// Stand-in for DSM's session CGI: run with no arguments and the session environment
// (HTTP_COOKIE, HTTP_X_SYNO_TOKEN, QUERY_STRING, REMOTE_ADDR); for a signed-in session it prints
// the account name and a line feed and exits 0, otherwise it exits 1. Its sessions come from
// the file beside it named like it with ".json" added, whose "script", when present, is answered
// instead (exact output, exit status, or never ending).
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "standins/dsm/dsm.h"

int main() {
  std::array<char, 4096> self{};
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return 1;
  auto config = dsm_standin::LoadConfig(std::string(self.data(), static_cast<size_t>(n)) + ".json");
  if (!config.ok()) return 1;
  if (const auto& script = config->Script) {
    std::fwrite(script->Output.data(), 1, script->Output.size(), stdout);
    std::fflush(stdout);
    while (script->Hang) ::pause();
    return script->ExitStatus;
  }
  const char* cookie = std::getenv("HTTP_COOKIE");
  const char* token = std::getenv("HTTP_X_SYNO_TOKEN");
  auto account = dsm_standin::Account(*config, cookie ? cookie : "", token ? token : "");
  if (!account) return 1;
  std::printf("%s\n", account->c_str());
  return 0;
}
