// Stand-in for DSM's "/webman/login.cgi", run by the web server as a CGI program: hands a page
// its session's token, and signs a browser in from a plain form (dsm.h, Login). Its sessions are
// those of the session CGI stand-in, read from the file DSM_STANDIN_SESSIONS names, by default
// the one beside that CGI in DSM's modules folder. A body over 64 KiB is not read.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "standins/dsm/dsm.h"

namespace {

constexpr const char* kDefaultSessions = "/usr/syno/synoman/webman/modules/authenticate.cgi.json";
constexpr size_t kMaxBody = 64 * 1024;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The request body, CONTENT_LENGTH bytes of standard input; nothing when it is absent or too big.
std::string readBody() {
  const std::string length = env("CONTENT_LENGTH");
  size_t want = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), want);
  if (ec != std::errc() || end != length.data() + length.size() || want > kMaxBody) return "";
  std::string body(want, '\0');
  size_t have = 0;
  while (have < want) {
    const ssize_t n = ::read(STDIN_FILENO, body.data() + have, want - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  body.resize(have);
  return body;
}

}  // namespace

int main() {
  const std::string path = env("DSM_STANDIN_SESSIONS").empty() ? kDefaultSessions : env("DSM_STANDIN_SESSIONS");
  auto config = dsm_standin::LoadConfig(path);
  if (!config.ok()) {
    std::fprintf(stderr, "login.cgi: %s\n", config.error().message().c_str());
    return 1;
  }
  dsm_standin::LoginRequest request;
  request.Method = env("REQUEST_METHOD");
  request.Cookie = env("HTTP_COOKIE");
  request.ContentType = env("CONTENT_TYPE");
  if (request.Method == "POST") request.Body = readBody();
  const std::string out = dsm_standin::Login(*config, request).Encode();
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
