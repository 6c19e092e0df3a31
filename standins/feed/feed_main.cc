// The feed stand-in as a program: publishes one catalogue on the test ports (test_hosts.h) until
// SIGTERM or SIGINT. Prints "ready" once it listens. Each product carries its own
// --payload-<product> program where one is given, otherwise the --payload one. With --edge it
// also plays Cloudflare's edge in front of DSM on the test build's edge port, answering DSM's
// API query there, so that the test build's Cloudflare checks succeed.
//
//   feed_standin --pki DIR --arch ARCH [--payload PROGRAM] [--payload-netbird PROGRAM]
//                [--payload-tailscale PROGRAM] [--payload-cloudflared PROGRAM] [--netbird V]
//                [--tailscale V] [--cloudflared V] [--pace-ms N] [--stall] [--edge]
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "standins/feed/catalog.h"
#include "standins/feed/test_hosts.h"

namespace {

// The program's bytes; empty when it cannot be read.
std::string readProgram(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string pki, payload;
  std::map<std::string, std::string> payloads;  // by product
  feed::Catalog catalog;
  bool edge = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--stall") {
      catalog.stall = true;
      catalog.stall_for = std::chrono::minutes(10);
      continue;
    }
    if (flag == "--edge") {
      edge = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "feed_standin: %s needs a value\n", flag.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--pki") pki = value;
    else if (flag == "--payload") payload = value;
    else if (flag == "--payload-netbird") payloads["netbird"] = value;
    else if (flag == "--payload-tailscale") payloads["tailscale"] = value;
    else if (flag == "--payload-cloudflared") payloads["cloudflared"] = value;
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
  if (pki.empty() || catalog.arch.empty()) {
    std::fprintf(stderr, "feed_standin: --pki and --arch are required\n");
    return 2;
  }
  // One catalogue a published product, each with its program.
  struct Product {
    std::string name;
    std::string feed::Catalog::*version;
  };
  const Product products[] = {{"netbird", &feed::Catalog::netbird},
                              {"tailscale", &feed::Catalog::tailscale},
                              {"cloudflared", &feed::Catalog::cloudflared}};
  std::vector<feed::Catalog> catalogs;
  for (const Product& p : products) {
    if ((catalog.*p.version).empty()) continue;
    feed::Catalog one = catalog;
    one.netbird = one.tailscale = one.cloudflared = "";
    one.*p.version = catalog.*p.version;
    const auto own = payloads.find(p.name);
    const std::string& path = own != payloads.end() ? own->second : payload;
    one.program = path.empty() ? "" : readProgram(path);
    if (one.program.empty()) {
      std::fprintf(stderr, "feed_standin: no program for %s: give --payload-%s or --payload\n", p.name.c_str(),
                   p.name.c_str());
      return 2;
    }
    catalogs.push_back(std::move(one));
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
  const std::optional<feed::TestPorts> ports = feed::PortsFromEnvironment();
  if (!ports) {
    std::fprintf(stderr, "feed_standin: CORVANE_TEST_PORTS must name seven ports separated by commas\n");
    return 2;
  }
  auto server = feed::Server::Start(pki + "/server.pem", pki + "/server.key", feed::kHostCount, ports->hosts);
  if (!server.ok()) {
    std::fprintf(stderr, "feed_standin: %s\n", server.error().message().c_str());
    return 1;
  }
  for (const feed::Catalog& one : catalogs) {
    if (base::Error err = feed::Publish(**server, one, *root, *signer)) {
      std::fprintf(stderr, "feed_standin: %s\n", err.message().c_str());
      return 1;
    }
  }
  std::unique_ptr<feed::Server> edge_server;
  if (edge) {
    auto started = feed::Server::Start(pki + "/server.pem", pki + "/server.key", 1, {ports->edge});
    if (!started.ok()) {
      std::fprintf(stderr, "feed_standin: edge: %s\n", started.error().message().c_str());
      return 1;
    }
    edge_server = std::move(*started);
    edge_server->Set(0, "/webapi/query.cgi",
                     {200, {{"Content-Type", "application/json"}, {"CF-RAY", "8f2a61c0b9d4e3a1-AMS"}, {"Server", "cloudflare"}},
                      R"({"success":true,"data":{"SYNO.API.Auth":{"path":"entry.cgi","minVersion":1,"maxVersion":7}}})"});
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signo = 0;
  sigwait(&set, &signo);
  return 0;
}
