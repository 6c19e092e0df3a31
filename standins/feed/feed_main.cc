// The feed stand-in as a program: publishes one catalogue on the fixed test ports until
// SIGTERM or SIGINT. Prints "ready" once it listens.
//
//   feed_standin --pki DIR --payload PROGRAM --arch ARCH [--netbird V] [--tailscale V]
//                [--cloudflared V] [--pace-ms N] [--stall]
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "standins/feed/catalog.h"
#include "standins/feed/test_hosts.h"

int main(int argc, char** argv) {
  std::string pki, payload;
  feed::Catalog catalog;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--stall") {
      catalog.stall = true;
      catalog.stall_for = std::chrono::minutes(10);
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "feed_standin: %s needs a value\n", flag.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--pki") pki = value;
    else if (flag == "--payload") payload = value;
    else if (flag == "--arch") catalog.arch = value;
    else if (flag == "--netbird") catalog.netbird = value;
    else if (flag == "--tailscale") catalog.tailscale = value;
    else if (flag == "--cloudflared") catalog.cloudflared = value;
    else if (flag == "--pace-ms") catalog.pace = std::chrono::milliseconds(std::stoi(value));
    else {
      std::fprintf(stderr, "feed_standin: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  std::ifstream in(payload, std::ios::binary);
  catalog.program.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (pki.empty() || catalog.program.empty() || catalog.arch.empty()) {
    std::fprintf(stderr, "feed_standin: --pki, --payload and --arch are required\n");
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start

  base::Result<feed::SigningKey> root = feed::SigningKey::Load(pki + "/root.key");
  base::Result<feed::SigningKey> signer = feed::SigningKey::Load(pki + "/signer.key");
  if (!root.ok() || !signer.ok()) {
    std::fprintf(stderr, "feed_standin: %s\n", (root.ok() ? signer.error() : root.error()).message().c_str());
    return 1;
  }
  auto server = feed::Server::Start(pki + "/server.pem", pki + "/server.key", feed::kHostCount, feed::kTestPorts);
  if (!server.ok()) {
    std::fprintf(stderr, "feed_standin: %s\n", server.error().message().c_str());
    return 1;
  }
  if (base::Error err = feed::Publish(**server, catalog, *root, *signer)) {
    std::fprintf(stderr, "feed_standin: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signo = 0;
  sigwait(&set, &signo);
  return 0;
}
