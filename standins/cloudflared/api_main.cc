// The Cloudflare API stand-in as a program, for tests: serves the zone and DNS records of the
// account file over HTTPS on 127.0.0.1 until SIGTERM or SIGINT. Prints
// "ready 127.0.0.1:<port>" once it accepts connections.
//
//   cloudflare_api_standin --state FILE --cert CHAIN.pem --key KEY.pem [--port N]
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>

#include "standins/cloudflared/api.h"
#include "standins/feed/feed.h"

namespace {

int Usage(const std::string& message) {
  std::fprintf(stderr, "cloudflare_api_standin: %s\n", message.c_str());
  std::fprintf(stderr,
               "usage: cloudflare_api_standin --state FILE --cert CHAIN.pem --key KEY.pem [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state, cert, key;
  int port = 0;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage(flag + " needs a value");
    const std::string value = argv[i + 1];
    if (flag == "--state") {
      state = value;
    } else if (flag == "--cert") {
      cert = value;
    } else if (flag == "--key") {
      key = value;
    } else if (flag == "--port") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
        return Usage("--port must be 0 to 65535, not " + value);
      }
    } else {
      return Usage("unknown flag " + flag);
    }
  }
  if (state.empty() || cert.empty() || key.empty()) return Usage("--state, --cert and --key are required");

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start
  ::signal(SIGPIPE, SIG_IGN);                 // a client that hangs up early fails one write only

  auto server = feed::Server::Start(cert, key, 1, {static_cast<uint16_t>(port)});
  if (!server.ok()) {
    std::fprintf(stderr, "cloudflare_api_standin: %s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->SetHandler(
      0, [state](const feed::Request& request) { return cloudflared_standin::AnswerApi(state, request); });
  std::printf("ready %s\n", (*server)->Host(0).c_str());
  std::fflush(stdout);
  int signo = 0;
  sigwait(&set, &signo);
  return 0;
}
