// linkd built for tests: the production program with a release source whose hosts are the
// feed stand-in's ports (test_hosts.h: fixed, or those CORVANE_TEST_PORTS names), trusting the
// test authority and the test Tailscale root made at build time; its reachability probes and its
// Cloudflare API (the API stand-in's port) trust the same test authority; the Cloudflare probe
// reaches every public address at the test's edge port, and checks and cloudflared's restarts are
// paced in milliseconds. Never packaged.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "binaries/official.h"
#include "cmd/linkd/linkd.h"
#include "standins/feed/catalog.h"
#include "standins/feed/test_hosts.h"

namespace {

// Where the test build's network test finds the STUN server and Cloudflare's edge.
constexpr uint16_t kNetworkTestStunPort = 20878;
constexpr uint16_t kNetworkTestQuicPort = 20879;

binaries::SourceSettings FeedSettings(const feed::TestPorts& ports) {
  binaries::SourceSettings s = binaries::SourceSettings::Production();
  std::vector<std::string> hosts;
  for (uint16_t port : ports.hosts) hosts.push_back("127.0.0.1:" + std::to_string(port));
  s.APIHost = hosts[feed::kAPIHost];
  s.WebHost = hosts[feed::kWebHost];
  s.PackageHost = hosts[feed::kPackageHost];
  s.Hosts = {hosts.begin(), hosts.end()};
  s.CABundle = FEED_PKI_DIR "/ca.pem";
  base::Result<feed::SigningKey> root = feed::SigningKey::Load(FEED_PKI_DIR "/root.key");
  s.Roots = root.ok() ? root->PublicPEM("ROOT PUBLIC KEY") : "";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<feed::TestPorts> ports = feed::PortsFromEnvironment();
  if (!ports) {
    std::fprintf(stderr, "linkd: CORVANE_TEST_PORTS must name seven ports separated by commas\n");
    return 2;
  }
  linkd::Build build;
  build.source = FeedSettings(*ports);
  // A download that stops for two seconds has stalled (a minute in production).
  build.source.StallLimit = std::chrono::milliseconds(2000);
  build.probe_ca_bundle = FEED_PKI_DIR "/ca.pem";
  build.cloudflare_api.Base = "https://127.0.0.1:" + std::to_string(ports->api) + "/client/v4";
  build.cloudflare_api.CABundle = FEED_PKI_DIR "/ca.pem";
  build.probe_connect_to = {"::127.0.0.1:" + std::to_string(ports->edge)};
  // Checks in milliseconds rather than seconds.
  build.checker.Accept = std::chrono::milliseconds(500);
  build.checker.RetryDelay = std::chrono::milliseconds(300);
  build.checker.Interval = std::chrono::milliseconds(3000);
  // A serve waiting for a tailnet feature is started again every second rather than ten.
  build.tailscale.serve_retry = std::chrono::milliseconds(1000);
  // Client programs that exit start again after 300 ms (doubling to 2 s) rather than 5 s (to 5
  // minutes), a connected Tailscale or NetBird is read every second, and a tunnel goes over TCP
  // when it registered nothing in 5 s rather than 30.
  build.restarts = {std::chrono::milliseconds(300), std::chrono::milliseconds(2000), std::chrono::minutes(10)};
  build.steady_watch = std::chrono::milliseconds(1000);
  build.cloudflare_register_timeout = std::chrono::milliseconds(5000);
  // DSM's settings from the test's own file (CORVANE_TEST_DSM_SETTINGS), so that tests running
  // at once never see each other's; DSM's own place without it.
  if (const char* dsm = std::getenv("CORVANE_TEST_DSM_SETTINGS"); dsm != nullptr) build.dsm_settings = dsm;
  // The network test asks the nettest stand-in on loopback, never the internet or the machine's
  // own router, and is over in 3 s rather than 15.
  build.network.StunHost = "127.0.0.1";
  build.network.StunPort = kNetworkTestStunPort;
  build.network.QuicHost = "127.0.0.1";
  build.network.QuicPort = kNetworkTestQuicPort;
  build.network.NatPMPGateway = "127.0.0.1";
  build.network.SSDPAddress = "127.0.0.1";
  build.network.IPv6Routes = "/dev/null";
  build.network_timings.Exchange = std::chrono::milliseconds(1000);
  build.network_timings.Echo = std::chrono::milliseconds(500);
  build.network_timings.HTTP = std::chrono::milliseconds(1000);
  build.network_test.Limit = std::chrono::milliseconds(3000);
  return linkd::Main(argc, argv, build);
}
