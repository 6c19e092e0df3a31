// The network test against its stand-ins across real links: the NAS's namespace (the test's
// own), a router's with NAT and a firewall, and the internet's behind it, for the networks an
// administrator meets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "nettest/probes.h"
#include "nettest/report.h"
#include "testing/own_network.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace nettest {
namespace {

using std::chrono::milliseconds;

// The NAS and the router's LAN side share one /24. The four servers share another, all on w1 in
// the internet's namespace, so a STUN answer can also leave from the release server's address.
constexpr const char* kNAS = "192.0.2.10";
constexpr const char* kRouterLAN = "192.0.2.1";
constexpr const char* kStun = "203.0.113.7";
constexpr const char* kEdge = "203.0.113.8";
constexpr const char* kRelease = "203.0.113.9";
constexpr const char* kNameServer = "203.0.113.53";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The braces put pipes and && chains under one redirection. True means the shell's exit status was
// 0, which for a pipeline is its last command's: StartNameServer relies on that for grep.
bool run(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0; }

// What Topology builds. The defaults are an ordinary home network, so a scenario states just what
// differs from it.
struct Network {
  std::string wan = "203.0.113.1";  // the router's internet side
  bool nat = true;                  // the router masquerades the NAS
  bool udp_blocked = false;         // the router drops forwarded UDP
  bool ipv6_route = true;           // the NAS has a default IPv6 route to the router
  bool ipv4_route = true;           // the NAS has a default IPv4 route to the router
  bool silent = false;              // the router forwards nothing
  bool ping_sockets = true;         // the NAS's kernel gives this account ICMPv6 datagram sockets
};

// The machine's name servers, which the NAS's namespace can never reach: a lookup fails at once
// rather than sending anything towards them.
std::vector<std::string> nameServers() {
  std::vector<std::string> out;
  const std::string conf = testing_support::ReadFile("/etc/resolv.conf");
  size_t at = 0;
  while ((at = conf.find("nameserver", at)) != std::string::npos) {
    at += 10;
    const size_t start = conf.find_first_not_of(" \t", at);
    const size_t end = conf.find_first_of(" \t\n", start);
    if (start != std::string::npos) out.push_back(conf.substr(start, end - start));
  }
  return out;
}

// The router's and the internet's namespaces, named for this process, and the stand-ins in them.
class Topology {
 public:
  // Needs an OwnNetwork in force first: the steps take v0 and v1 as given, and the commands
  // without a namespace prefix change addresses and routes wherever the caller is. The caller must
  // read ok() before using the object.
  explicit Topology(const Network& n) {
    const std::string id = std::to_string(::getpid());
    router_ = "cvnt-" + id + "-r";
    internet_ = "cvnt-" + id + "-i";
    const std::string r = "ip netns exec " + router_ + " ", i = "ip netns exec " + internet_ + " ";
    // The order matters. A namespace must exist before a link moves into it, and a move takes the
    // link down, so v1 and w1 are brought up afterwards in their new namespace. The device routes
    // follow because they need a link that is up. v0 stays behind as the NAS's end.
    std::vector<std::string> steps = {
        "ip netns add " + router_, "ip netns add " + internet_, "ip link set v1 netns " + router_,
        r + "ip link set lo up", r + "ip link set v1 up", r + "ip link add w0 type veth peer name w1",
        r + "ip link set w1 netns " + internet_, r + "ip link set w0 up", i + "ip link set lo up",
        i + "ip link set w1 up", std::string("ip addr add ") + kNAS + "/24 dev v0",
        r + "ip addr add " + kRouterLAN + "/24 dev v1", r + "ip -6 addr add 2a00:1:2::1/64 dev v1 nodad",
        r + "ip addr add " + n.wan + "/24 dev w0", i + "ip addr add " + kStun + "/24 dev w1",
        i + "ip addr add " + kEdge + "/24 dev w1", i + "ip addr add " + kRelease + "/24 dev w1",
        i + "ip addr add " + kNameServer + "/24 dev w1",
        // The internet answers the router's side of its link, whatever that router's address.
        i + "ip route add default dev w1", r + "ip route add default dev w0",
        r + "sysctl -qw net.ipv4.ip_forward=1",
        // The NAS's echo goes out through a ping socket, as the daemon's would; without one, through
        // a raw socket (the tests run as root).
        std::string("sysctl -qw net.ipv4.ping_group_range='") + (n.ping_sockets ? "0 2147483647" : "1 0") +
            "'"};
    // A colon marks an IPv6 server, whose route belongs in the IPv6 table. A route to a single
    // host is more specific than the default route added next, so it wins.
    for (const std::string& server : nameServers()) {
      steps.push_back(std::string(server.find(':') != std::string::npos ? "ip -6" : "ip") +
                      " route add unreachable " + server);
    }
    if (n.ipv4_route) steps.push_back(std::string("ip route add default via ") + kRouterLAN);
    if (n.ipv6_route) steps.push_back("ip -6 route add default via 2a00:1:2::1 dev v0");
    if (n.nat) {
      steps.push_back(r + "nft add table ip nat");
      steps.push_back(r + "nft add chain ip nat post '{ type nat hook postrouting priority 100; }'");
      steps.push_back(r + "nft add rule ip nat post oifname w0 masquerade");
    }
    // Traffic to the router itself does not pass the forward hook, so with UDP blocked its NAT-PMP
    // service still answers and UDPBlocked expects an "ok" router check. With both flags set the
    // full drop is used, which covers UDP too.
    if (n.udp_blocked || n.silent) {
      steps.push_back(r + "nft add table inet filter");
      steps.push_back(r + "nft add chain inet filter forward '{ type filter hook forward priority 0; }'");
      steps.push_back(r + "nft add rule inet filter forward " +
                      (n.silent ? "drop" : "meta l4proto udp drop"));
    }
    // Stops at the first failing step and names it, leaving `ok_` false. The object still counts
    // as constructed, so its destructor removes the namespaces already made.
    for (const std::string& step : steps) {
      if (!run(step)) {
        why_ = "`" + step + "` failed";
        return;
      }
    }
    ok_ = true;
  }
  // The programs are let go before the namespaces they were started in. Deleting a namespace that
  // was never made just fails, and that result is ignored.
  ~Topology() {
    standins_.clear();
    run("ip netns del " + router_);
    run("ip netns del " + internet_);
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // dnsmasq in the internet's namespace, the name server of the STUN server's and the edge's names.
  bool StartNameServer() {
    // Running through `ip netns exec` makes dnsmasq open its socket in the internet's namespace.
    // --no-resolv and --no-hosts keep the machine's own configuration out of its answers.
    auto p = std::make_unique<testing_support::Program>(
        "/usr/sbin/ip",
        std::vector<std::string>{"netns", "exec", internet_, "/usr/sbin/dnsmasq", "--keep-in-foreground",
                                 "--no-resolv", "--no-hosts", "--user=root",
                                 "--listen-address=" + std::string(kNameServer), "--bind-interfaces",
                                 "--port=53", "--address=/stun.test/" + std::string(kStun),
                                 "--address=/edge.test/" + std::string(kEdge), "--pid-file="},
        std::vector<std::string>{}, dir_);
    // Waits for the listening UDP socket: at most 200 tries 10 ms apart, so two seconds plus the
    // commands' own time. A program that has exited ends the wait early.
    for (int i = 0; i < 200; ++i) {
      if (run("ip netns exec " + internet_ + " ss -lun | grep -q " + kNameServer + ":53")) {
        standins_.push_back(std::move(p));
        return true;
      }
      if (!p->Running()) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  // Starts the stand-in in the router's or the internet's namespace and waits for it to serve.
  bool Start(bool in_router, std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", in_router ? router_ : internet_, env("NETTEST_STANDIN")});
    auto p =
        std::make_unique<testing_support::Program>("/usr/sbin/ip", args, std::vector<std::string>{}, dir_);
    for (int i = 0; i < 200; ++i) {
      // Takes "ready" in the program's output as the sign that it serves. Without the wait a probe
      // could meet a closed port, and a slow start would look like a blocked network.
      if (testing_support::ReadFile(p->out_path()).find("ready") != std::string::npos) {
        standins_.push_back(std::move(p));
        return true;
      }
      if (!p->Running()) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

 private:
  bool ok_ = false;
  std::string why_, router_, internet_;
  testing_support::TempDir temp_;  // the stand-ins' output, this test's alone
  // Initialised from `temp_`, so it must be declared after it. `standins_` comes last and is
  // destroyed first, while the directory still exists.
  std::string dir_ = temp_.path();
  std::vector<std::unique_ptr<testing_support::Program>> standins_;
};

// One network and the report it must give. The table fills the fields by position, so inserting or
// moving one shifts the entries after it.
struct Scenario {
  const char* name = "";
  Network network;
  std::vector<std::string> router;    // the router stand-in's arguments; none: no router stand-in
  // With --stun-reply-from or --stun-wrong-id the expected code is kUDPBlocked, the same as when
  // UDP is dropped. "--future-certificate" is handled by the test, which swaps the certificate
  // files and does not pass it on.
  std::vector<std::string> internet;  // the internet stand-in's arguments beyond its three servers
  // DNSDown names a host that the ConnectTo entry does not cover, so it has to be looked up, which
  // fails with the name servers unreachable.
  std::vector<std::string> release = {"https://release.example.com/"};
  // What the run must find.
  std::vector<std::string> codes;
  std::string tailscale, cloudflare, ipv6;
  // Compared as a prefix of checkOf's "state: detail" text: "ok: " accepts any detail, while a
  // longer text also fixes the address and the protocol.
  std::string router_check;
};

// A certificate for the release host from the test authority, valid only from 2100 on: `dir`'s
// future.pem and future.key.
bool makeFutureCertificate(const std::string& dir) {
  const std::string pki = env("FEED_PKI_DIR");
  // `openssl ca` takes explicit start and end dates, and needs the configuration, index and serial
  // files written just before it. The host's alternative name comes from the configuration's [e]
  // section, not from the request. The && chain stops at the first failure.
  return run(
      "cd " + dir +
      " && openssl req -newkey rsa:2048 -nodes -keyout future.key -out future.csr -subj "
      "/CN=release.example.com"
      " && printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
      "default_md=sha256\\npolicy=p\\nx509_extensions=e\\n[p]\\ncommonName=supplied\\n[e]\\n"
      "subjectAltName=DNS:release.example.com\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n'"
      " > ca.cnf && : > index.txt && echo 01 > serial"
      " && openssl ca -batch -config ca.cnf -cert " +
      pki + "/ca.pem -keyfile " + pki +
      "/ca.key -in future.csr -out future.pem -startdate 21000101000000Z -enddate 21000201000000Z -notext");
}

Targets targetsFor(const Scenario& s) {
  Targets t;
  t.StunHost = kStun;
  t.QuicHost = kEdge;
  t.SSDPAddress = kRouterLAN;
  t.ReleaseURLs = s.release;
  t.ConnectTo = {std::string("release.example.com:443:") + kRelease + ":443"};
  t.CABundle = env("FEED_PKI_DIR") + "/ca.pem";
  return t;
}

std::string verdictOf(const Report& r, const std::string& provider) {
  for (const Verdict& v : r.Providers) {
    if (v.Provider == provider) return v.Value;
  }
  return "missing";
}

std::string checkOf(const Report& r, const std::string& name) {
  for (const Check& c : r.Checks) {
    if (c.Name == name) return c.State + ": " + c.Detail;
  }
  return "missing";
}

class NetworkScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(NetworkScenarios, Verdicts) {
  const Scenario& s = GetParam();
  testing_support::OwnNetwork own;
  if (!own.ok()) GTEST_SKIP() << "no network namespace: " << own.why();
  Topology topology(s.network);
  if (!topology.ok()) GTEST_SKIP() << "the test's networks could not be made: " << topology.why();
  if (!s.router.empty()) {
    ASSERT_TRUE(topology.Start(true, s.router));
  }
  // Positions matter below: the certificate's path is element 7 and the key's is element 9. Extra
  // arguments are appended, so those indices stay right.
  std::vector<std::string> internet = {
      "--stun",  std::string(kStun) + ":3478",       "--quic", std::string(kEdge) + ":7844",
      "--https", std::string(kRelease) + ":443",     "--cert", env("FEED_PKI_DIR") + "/server.pem",
      "--key",   env("FEED_PKI_DIR") + "/server.key"};
  for (const std::string& arg : s.internet) {
    if (arg != "--future-certificate") {
      internet.push_back(arg);
      continue;
    }
    static testing_support::TempDir certificates;
    const std::string dir = certificates.path();
    ASSERT_TRUE(makeFutureCertificate(dir));
    internet[7] = dir + "/future.pem";
    internet[9] = dir + "/future.key";
  }
  ASSERT_TRUE(topology.Start(false, internet));
  Targets targets = targetsFor(s);
  // Matched by the scenario's name, so renaming that entry would turn it into another PlainNAT
  // with no lookup. The names resolve to the same two servers, hence the same verdicts.
  if (std::string(s.name) == "NamesFromTheNameServer") {
    ASSERT_TRUE(topology.StartNameServer());
    targets.StunHost = "stun.test";
    targets.QuicHost = "edge.test";
    targets.NameServers = kNameServer;
  }

  Timings timings;
  timings.Exchange = milliseconds(700);
  timings.Echo = milliseconds(500);
  // Room for a slow machine's TLS handshake; a run that answers ends long before.
  timings.HTTP = milliseconds(4000);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(6));
  const auto before = std::chrono::steady_clock::now();
  const Report r = Judge(Observe(ctx, targets, timings, base::SystemClock()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(6500));
  const std::string all = base::json::Dump(base::json::ToValue(r));
  // The reports, for whoever wants to see what each network gave (NETTEST_REPORTS_DIR).
  if (const std::string reports = env("NETTEST_REPORTS_DIR"); !reports.empty()) {
    std::ofstream(reports + "/" + s.name + ".json") << all << "\n";
  }
  // The codes are compared as a list, order included: NoGateway expects kUDPBlocked before
  // kHTTPSUnavailable. A failure prints the whole report.
  EXPECT_EQ(r.Codes, s.codes) << all;
  EXPECT_EQ(verdictOf(r, "tailscale"), s.tailscale) << all;
  EXPECT_EQ(verdictOf(r, "netbird"), s.tailscale) << all;
  EXPECT_EQ(verdictOf(r, "cloudflare"), s.cloudflare) << all;
  EXPECT_EQ(verdictOf(r, "ipv6"), s.ipv6) << all;
  EXPECT_EQ(checkOf(r, "router").rfind(s.router_check, 0), 0u) << all;
}

Network with(const std::function<void(Network&)>& change) {
  Network n;
  change(n);
  return n;
}

// The external address repeats the default `wan`, so the router's claim agrees with the address
// its NAT uses.
const std::vector<std::string> kNatPMP = {"--natpmp", kRouterLAN, "--external", "203.0.113.1"};

INSTANTIATE_TEST_SUITE_P(
    Networks, NetworkScenarios,
    ::testing::Values(
        Scenario{"PlainNAT",
                 {},
                 kNatPMP,
                 {},
                 {"https://release.example.com/"},
                 {},
                 kWorks,
                 kWorks,
                 kMayWork,
                 "ok: the router's external address is 203.0.113.1 (NAT-PMP)"},
        Scenario{"NamesFromTheNameServer",
                 {},
                 kNatPMP,
                 {},
                 {"https://release.example.com/"},
                 {},
                 kWorks,
                 kWorks,
                 kMayWork,
                 "ok: "},
        Scenario{"PlainNATThroughUPnP",
                 {},
                 {"--upnp", kRouterLAN, "--external", "203.0.113.1"},
                 {},
                 {"https://release.example.com/"},
                 {},
                 kWorks,
                 kWorks,
                 kMayWork,
                 "ok: the router's external address is 203.0.113.1 (UPnP)"},
        Scenario{"CarrierGradeNAT",
                 with([](Network& n) { n.wan = "100.64.0.2"; }),
                 {"--natpmp", kRouterLAN, "--external", "100.64.0.2"},
                 {},
                 {"https://release.example.com/"},
                 {kCGNAT},
                 kWorks,
                 kWorks,
                 kMayWork,
                 "failed: "},
        Scenario{"DoubleNAT",
                 {},
                 {"--upnp", kRouterLAN, "--external", "192.168.1.2"},
                 {},
                 {"https://release.example.com/"},
                 {kDoubleNAT},
                 kWorks,
                 kWorks,
                 kMayWork,
                 "failed: "},
        Scenario{"UDPBlocked",
                 with([](Network& n) { n.udp_blocked = true; }),
                 kNatPMP,
                 {},
                 {"https://release.example.com/"},
                 {kUDPBlocked},
                 kRelaysOnly,
                 kWorks,
                 kMayWork,
                 "ok: "},
        Scenario{"IPv6EchoThroughARawSocket",
                 with([](Network& n) { n.ping_sockets = false; }),
                 kNatPMP,
                 {},
                 {"https://release.example.com/"},
                 {},
                 kWorks,
                 kWorks,
                 kMayWork,
                 "ok: "},
        Scenario{"NoIPv6Route",
                 with([](Network& n) { n.ipv6_route = false; }),
                 kNatPMP,
                 {},
                 {"https://release.example.com/"},
                 {kNoIPv6Route},
                 kWorks,
                 kWorks,
                 kWillNotWork,
                 "ok: "},
        Scenario{"DNSDown",
                 {},
                 kNatPMP,
                 {},
                 {"https://release.invalid/"},
                 {kDNSUnavailable},
                 kWillNotWork,
                 kWillNotWork,
                 kMayWork,
                 "ok: "},
        Scenario{"ClockAnHourOff",
                 {},
                 kNatPMP,
                 {"--date-offset", "3600"},
                 {"https://release.example.com/"},
                 {kClockSkew},
                 kWillNotWork,
                 kWillNotWork,
                 kMayWork,
                 "ok: "},
        Scenario{"CertificateNotYetValid",
                 {},
                 kNatPMP,
                 {"--future-certificate"},
                 {"https://release.example.com/"},
                 {kClockSkew},
                 kWillNotWork,
                 kWillNotWork,
                 kMayWork,
                 "ok: "},
        // Bad answers: each is ignored and said, never taken for a verdict.
        Scenario{"STUNAnswersFromAnotherAddress",
                 {},
                 kNatPMP,
                 {"--stun-reply-from", kRelease},
                 {"https://release.example.com/"},
                 {kUDPBlocked},
                 kRelaysOnly,
                 kWorks,
                 kMayWork,
                 "ok: "},
        Scenario{"STUNAnswersAnotherTransaction",
                 {},
                 kNatPMP,
                 {"--stun-wrong-id"},
                 {"https://release.example.com/"},
                 {kUDPBlocked},
                 kRelaysOnly,
                 kWorks,
                 kMayWork,
                 "ok: "},
        Scenario{
            "RouterAnswersGarbage",
            {},
            {"--natpmp", kRouterLAN, "--natpmp-garbage"},
            {},
            {"https://release.example.com/"},
            {},
            kWorks,
            kWorks,
            kMayWork,
            "unknown: the router's external address is unknown: the router's NAT-PMP answer made no sense"},
        Scenario{"NoGateway",
                 with([](Network& n) { n.ipv4_route = false; }),
                 {},
                 {},
                 {"https://release.example.com/"},
                 {kUDPBlocked, kHTTPSUnavailable},
                 kWillNotWork,
                 kWillNotWork,
                 kMayWork,
                 "unknown: the router's external address is unknown: the NAS has no IPv4 default gateway"}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

TEST(NetworkTest, EveryProbeTimingOutEndsWithinTheBound) {
  testing_support::OwnNetwork own;
  if (!own.ok()) GTEST_SKIP() << "no network namespace: " << own.why();
  Network n;
  n.silent = true;
  Topology topology(n);
  if (!topology.ok()) GTEST_SKIP() << "the test's networks could not be made: " << topology.why();
  // The router drops everything it would forward: no answer comes before the bound.
  Scenario s;
  Targets t = targetsFor(s);
  t.ReleaseURLs = {"https://release.example.com/"};
  Timings timings;  // the production waits, longer than the bound
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(800));
  const auto before = std::chrono::steady_clock::now();
  const Report r = Judge(Observe(ctx, t, timings, base::SystemClock()));
  // Leaves 700 ms beyond the bound for winding up. A probe that ignored the context could overrun
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(1500));
  // Silence up to the bound proves nothing, so the verdict must be unknown and not the one for
  // blocked UDP.
  EXPECT_EQ(verdictOf(r, "tailscale"), kUnknownVerdict) << base::json::Dump(base::json::ToValue(r));
  EXPECT_EQ(r.Recommendation, "The test could not finish: test this network again.");
}

}  // namespace
}  // namespace nettest
