// Stand-in for DSM's web API on a loopback port: "dsm-webapi CONFIG [PORT]" prints
// "port N" once it listens and serves until SIGTERM or SIGINT.
#include <poll.h>

#include <cstdio>
#include <cstdlib>

#include "base/signals.h"
#include "standins/dsm/dsm.h"

int main(int argc, char** argv) {
  if (argc < 2 || base::BlockTerminationSignals()) return 2;
  auto config = dsm_standin::LoadConfig(argv[1]);
  if (!config.ok()) {
    std::fprintf(stderr, "%s\n", config.error().message().c_str());
    return 1;
  }
  int port = 0;
  auto listener = httpd::ListenLoopback(argc > 2 ? std::atoi(argv[2]) : 0, &port);
  if (!listener.ok()) return 1;
  auto signals = base::SignalSubscription::Subscribe();
  if (!signals.ok()) return 1;
  httpd::Server server(dsm_standin::WebAPI(*config));
  if (server.Serve(std::move(*listener))) return 1;
  std::printf("port %d\n", port);
  std::fflush(stdout);
  pollfd p{signals->Fd(), POLLIN, 0};
  while (::poll(&p, 1, 1000) == 0) {
  }
  server.Close();
  return 0;
}
