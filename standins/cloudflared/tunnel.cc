/*
 * Plays one run of a tunnel program: a metrics server on loopback, scripted console lines on
 * standard error, and an exit status. RunTunnel fixes the host, connector id and start time first,
 * then starts the server, whose threads read them through a const Metrics. From there a single
 * loop compares elapsed time with the scenario's deadlines, logs what has come due, and sleeps in
 * poll until the next deadline or a termination signal. Readiness is computed from the same start
 * time on both sides, so the log and "/ready" need no shared flag or lock.
 */
#include "standins/cloudflared/tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string_view>

#include "base/clock.h"
#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/signals.h"
#include "httpd/server.h"
#include "standins/kit/files.h"

namespace cloudflared_standin {

namespace {

namespace http = boost::beast::http;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Both delays count from the start of the run, so the box is due before the first heartbeat.
constexpr milliseconds kBoxAfter{50};
constexpr milliseconds kHeartbeat{100};
constexpr std::string_view kOtherURL = "https://other-host-name-here.trycloudflare.com";

// Writes all of `text` to standard error, blocking while the pipe is full. A reader that went
// away ends the process with SIGPIPE, as it ends the real program.
void WriteErr(std::string_view text) {
  // A write may take just part of the text, for instance on a pipe, so what was taken is dropped
  // from the front and the rest tried again.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // EPIPE is seen here when SIGPIPE is ignored or handled; restoring the default action before
      // raising it makes the signal end the process. After other errors the rest of the text is
      // dropped, as there is nowhere left to report them.
      if (errno == EPIPE) {
        ::signal(SIGPIPE, SIG_DFL);
        ::raise(SIGPIPE);
      }
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// One console line: "2026-12-15T10:00:00Z INF text".
void Log(std::string_view level, std::string_view text) {
  WriteErr(fmt::format("{} {} {}\n", base::FormatRFC3339(base::SystemClock().Now()), level, text));
}

std::string RandomHost(std::mt19937_64& random) {
  static constexpr std::array<std::string_view, 32> kWords = {
      "amber", "bright", "calm",  "cedar", "clear", "cloud", "coral", "crisp", "delta", "eagle", "frost",
      "gentle", "golden", "green", "harbor", "iron", "lake",  "lunar", "maple", "meadow", "noble", "ocean",
      "pine",  "quiet", "river", "silver", "stone", "summit", "swift", "tiger", "valley", "willow"};
  // The distribution includes both ends, hence size() - 1. Words are drawn independently, so one
  // may repeat, as in "calm-lake-calm-tiger.trycloudflare.com".
  std::uniform_int_distribution<size_t> pick(0, kWords.size() - 1);
  std::string host;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) host += '-';
    host += kWords[pick(random)];
  }
  return host + ".trycloudflare.com";
}

std::string RandomUUID(std::mt19937_64& random) {
  std::array<uint8_t, 16> b{};
  std::uniform_int_distribution<unsigned> byte(0, 255);
  for (auto& x : b) x = static_cast<uint8_t>(byte(random));
  // The high four bits of byte 6 hold the UUID version and the top two bits of byte 8 its variant;
  // the others stay random. A drawn 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

httpd::Reply Answer(http::status status, std::string_view type, std::string body) {
  httpd::Reply reply;
  reply.response.result(status);
  reply.response.set(http::field::content_type, type);
  reply.response.body() = std::move(body);
  return reply;
}

// What the metrics server answers; fixed at start, read by the connection threads.
struct Metrics {
  Steady::time_point start;
  milliseconds ready_after{0};
  bool never_ready = false;
  std::string connector_id;
  std::string quick_tunnel;  // the "/quicktunnel" body

  // Worked out from the clock on each request, so the answer turns from 503 to 200 without the
  // main loop writing anything the connection threads read.
  bool Ready() const { return !never_ready && Steady::now() - start >= ready_after; }

  httpd::Reply Handle(const httpd::Request& req) const {
    std::string_view target = req.header.target();
    // Without a "?" find gives npos and substr keeps the whole target, so "/ready" and
    // "/ready?x=1" match the same route.
    target = target.substr(0, target.find('?'));
    if (req.header.method() != http::verb::get) return httpd::PlainText(http::status::not_found, "404 page not found");
    if (target == "/ready") {
      // Taken once, so that the status line and both fields of the body agree even when the
      // deadline passes while the answer is built.
      const bool ready = Ready();
      json::OrderedValue body = json::OrderedValue::object();
      body["status"] = ready ? 200 : 503;
      body["readyConnections"] = ready ? 1 : 0;
      body["connectorId"] = connector_id;
      return Answer(ready ? http::status::ok : http::status::service_unavailable, "application/json",
                    json::Dump(body));
    }
    if (target == "/quicktunnel") return Answer(http::status::ok, "application/json", quick_tunnel);
    if (target == "/healthcheck") return Answer(http::status::ok, "text/plain; charset=utf-8", "OK\n");
    return httpd::PlainText(http::status::not_found, "404 page not found");
  }
};

}  // namespace

base::Result<Scenario> LoadScenario(const std::string& path) { return standin_kit::LoadScenario<Scenario>(path); }

int CountStart(const std::string& home) {
  if (home.empty()) return 1;
  const std::string path = base::JoinPath(home, "standin-tunnel-starts");
  // Stays 0 when the file is missing, unreadable or does not start with a number, since from_chars
  // leaves its output alone on failure; the run then counts as the first.
  int count = 0;
  if (auto fd = base::Open(path, O_RDONLY); fd.ok()) {
    if (auto text = base::ReadLimited(fd->Get(), 64); text.ok()) {
      (void)std::from_chars(text->data(), text->data() + text->size(), count);
    }
  }
  ++count;
  // Opened for writing after the old count was read, because O_TRUNC empties the file. A failure
  // here does not change the number returned.
  if (auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600); fd.ok()) {
    const std::string text = std::to_string(count);
    [[maybe_unused]] const ssize_t n = ::write(fd->Get(), text.data(), text.size());
  }
  return count;
}

bool OlderThan(const std::string& version, int year, int month) {
  int y = 0, m = 0;
  const char* end = version.data() + version.size();
  const auto [at, ec] = std::from_chars(version.data(), end, y);
  // A year alone, such as "2025", stops here, because a dot must follow it. What comes after the
  // month is not looked at: "2025.3.0" against 2025 and 4 gives y = 2025 and m = 3, which is
  // older, while "2025.4.0" is not.
  if (ec != std::errc() || at == end || *at != '.') return false;
  const auto [at2, ec2] = std::from_chars(at + 1, end, m);
  if (ec2 != std::errc()) return false;
  return y < year || (y == year && m < month);
}

std::vector<std::string> QuickTunnelBox(const std::string& url) {
  const std::string title =
      "Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):";
  // The longer text sets the width, which also keeps the unsigned subtraction in row from
  // wrapping. The title has 88 characters, so with a shorter URL a row is 3 + 88 + 3 = 94 wide,
  // and so is the rule: 92 dashes between two plus signs.
  const size_t width = std::max(title.size(), url.size());
  const auto row = [width](const std::string& text) {
    return "|  " + text + std::string(width - text.size(), ' ') + "  |";
  };
  const std::string rule = "+" + std::string(width + 4, '-') + "+";
  return {rule, row(title), row(url), rule};
}

int RunTunnel(const TunnelConfig& config, const Scenario& scenario) {
  // Comes before the server starts, so that a SIGTERM or SIGINT arriving later waits for the
  // subscription polled below instead of ending the process at once.
  if (base::Error err = base::BlockTerminationSignals()) {
    Log("ERR", err.message());
    return 1;
  }
  auto signals = base::SignalSubscription::Subscribe();
  if (!signals.ok()) {
    Log("ERR", signals.error().message());
    return 1;
  }
  std::array<unsigned char, sizeof(uint64_t)> seed_bytes{};
  uint64_t seed = 0;
  // A true result is an error; the clock then gives a seed that still differs between runs.
  if (base::RandomBytes(seed_bytes)) {
    seed = static_cast<uint64_t>(Steady::now().time_since_epoch().count());
  } else {
    // The first byte ends up most significant: 0x01 followed by 0x02 gives 0x0102 after two
    // rounds.
    for (unsigned char b : seed_bytes) seed = (seed << 8) | b;
  }
  std::mt19937_64 random(seed);

  const Steady::time_point start = Steady::now();
  const std::string host = scenario.Host.value_or(RandomHost(random));
  // A negative delay counts as zero, which means ready at once.
  const milliseconds ready_after(std::max(scenario.ReadyMs, 0));
  Metrics metrics;
  metrics.start = start;
  metrics.ready_after = ready_after;
  // Must agree with `unreachable` further down: here it keeps "/ready" at 503, there it holds back
  // the registration line.
  metrics.never_ready = scenario.NeverReady || (scenario.UDPBlocked && !config.http2);
  metrics.connector_id = RandomUUID(random);
  json::OrderedValue quick = json::OrderedValue::object();
  // The condition covers the whole "and": a named tunnel, or a scenario that hides the host, still
  // has the key, but with an empty string. The host goes in as the scenario gives it, with its
  // scheme if it has one.
  quick["hostname"] = config.quick && scenario.HostInMetrics ? host : "";
  if (scenario.MetricsExtraKey) quick["x"] = 1;
  metrics.quick_tunnel = json::Dump(quick);

  const std::string address = fmt::format("127.0.0.1:{}", config.metrics_port);
  // The handler holds a reference, so metrics has to be declared before the server, to be
  // destroyed after it, and must not change once serving begins.
  const Metrics& served = metrics;
  httpd::Server server([&served](httpd::Request& req) { return served.Handle(req); });
  auto listener = httpd::ListenLoopback(config.metrics_port, nullptr);
  base::Error serve_err = listener.ok() ? server.Serve(std::move(*listener)) : listener.error();
  if (serve_err) {
    // Like the real program: a metrics address it cannot listen on ends it.
    Log("ERR", fmt::format("Error opening metrics server listener error=\"listen tcp {}: bind: address already in use\"",
                           address));
    return 1;
  }
  Log("INF", fmt::format("Starting metrics server on {}/metrics", address));
  if (config.quick) Log("INF", "Requesting new quick Tunnel on trycloudflare.com...");
  // Starts count from 1, so FailStarts = 2 fails runs 1 and 2 and lets run 3 through, and 0 fails
  // none. The metrics server is already answering at this point, so it is closed before leaving.
  if (config.start <= scenario.FailStarts) {
    // The failures of a first start after which the real program gives up.
    const std::string& why = scenario.FailWith;
    // A reason that does not fit the kind of tunnel falls through to the DNS message of that kind:
    // "rate_limited" on a named tunnel, "token_rejected" on a quick one, or an unknown word.
    if (why == "rate_limited" && config.quick) {
      Log("ERR", "Error unmarshaling QuickTunnel response: error code: 1015 error=\"invalid character 'e' looking for "
                 "beginning of value\" status_code=\"429 Too Many Requests\"");
    } else if (why == "edge") {
      Log("ERR", "Unable to establish connection with Cloudflare edge error=\"DialContext error: dial tcp "
                 "198.41.192.7:7844: connect: connection refused\"");
      Log("ERR", "Serve tunnel error error=\"DialContext error: dial tcp 198.41.192.7:7844: connect: connection refused\"");
    } else if (why == "token_rejected" && !config.quick) {
      Log("ERR", "Register tunnel error from server side error=\"Unauthorized: Invalid tunnel secret\" connIndex=0");
    } else if (config.quick) {
      Log("ERR", "failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\": dial tcp: lookup "
                 "api.trycloudflare.com on [::1]:53: read udp [::1]:41852->[::1]:53: read: connection refused");
    } else {
      Log("ERR", "edge discovery: error looking up Cloudflare edge IPs: the DNS query failed error=\"lookup "
                 "_v2-origintunneld._tcp.argotunnel.com on [::1]:53: read udp [::1]:41852->[::1]:53: read: "
                 "connection refused\"");
    }
    server.Close();
    return 1;
  }
  if (!config.tunnel_id.empty()) Log("INF", fmt::format("Starting tunnel tunnelID={}", config.tunnel_id));

  // The three flags mean "nothing left to do" for the box, the registration line and the dial
  // warning. They start true where the event does not apply, so each event happens at most once
  // and finished ones stop setting the wake time.
  bool boxed = !config.quick;
  // Over QUIC a blocked UDP never registers: "/ready" stays 503.
  const bool unreachable = scenario.UDPBlocked && !config.http2;
  bool registered = config.quick || scenario.NeverReady;
  bool dial_failed = !unreachable;
  const milliseconds exit_after(scenario.ExitAfterMs);
  milliseconds next_heartbeat = kHeartbeat;
  for (;;) {
    const auto now = std::chrono::duration_cast<milliseconds>(Steady::now() - start);
    // Checked ahead of the other events, so when several are due in the same round the exit wins
    // and they are not logged. Zero or a negative value turns it off.
    if (exit_after.count() > 0 && now >= exit_after) {
      Log("ERR", "Serve tunnel error error=\"connection to the edge lost\"");
      server.Close();
      return 1;
    }
    if (!boxed && now >= kBoxAfter) {
      boxed = true;
      // The padding puts the other URL more than 4200 characters into the line, and the line comes
      // before the box, so a reader that takes the first URL it finds gets the wrong host.
      if (scenario.LongLine) {
        Log("INF", fmt::format("Settings: map[ha-connections:1 no-autoupdate:true protocol:quic pad:{}] {}",
                               std::string(4200, 'x'), kOtherURL));
      }
      if (scenario.HostInOutput) {
        // Like the real program, "https://" only when the host does not carry it already.
        const std::string url = host.rfind("https://", 0) == 0 ? host : "https://" + host;
        for (const std::string& line : QuickTunnelBox(url)) Log("INF", line);
      }
    }
    // An unreachable tunnel uses the ready delay as the time its dial takes to fail; it warns once
    // and keeps running.
    if (!dial_failed && now >= ready_after) {
      dial_failed = true;
      Log("WRN", "Failed to dial a quic connection error=\"failed to dial to edge with quic: timeout: no recent "
                 "network activity\" connIndex=0 ip=198.41.192.7");
    }
    if (!registered && !unreachable && now >= ready_after) {
      registered = true;
      Log("INF", fmt::format("Registered tunnel connection connIndex=0 connection={} location=ams01 protocol={}",
                             metrics.connector_id, config.http2 ? "http2" : "quic"));
    }
    // After a long pause missed beats are skipped, not replayed: at 350 ms with the next due at
    // 100, one line is logged and the next is set to 400.
    if (now >= next_heartbeat) {
      Log("INF", "heartbeat");
      while (next_heartbeat <= now) next_heartbeat += kHeartbeat;
    }

    milliseconds wake = next_heartbeat;
    if (!boxed) wake = std::min(wake, kBoxAfter);
    // An unreachable tunnel stays unregistered for good, so it is left out here; otherwise a ready
    // time already past would make the loop wake about every millisecond.
    if ((!registered && !unreachable) || !dial_failed) wake = std::min(wake, ready_after);
    if (exit_after.count() > 0) wake = std::min(wake, exit_after);
    // The clock is read again because logging may have blocked since `now` was taken.
    const auto wait = wake - std::chrono::duration_cast<milliseconds>(Steady::now() - start);
    pollfd pfd{signals->Fd(), POLLIN, 0};
    // Elapsed time is cut to whole milliseconds, so one is added to avoid waking just short of the
    // deadline: at 49.6 ms, read as 49, a wake at 50 waits 2 ms. The lower bound of zero matters
    // too, as poll takes a negative timeout as no limit. A timeout or an interrupted poll goes
    // round the loop again.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0) + 1));
    if (ready > 0) {
      const int sig = signals->Take();
      // Zero means no signal was there to take, so the run goes on.
      if (sig == 0) continue;
      Log("INF", fmt::format("Initiating graceful shutdown due to signal {} ...", sig == SIGINT ? "interrupt" : "terminated"));
      server.Close();
      return 0;
    }
  }
}

}  // namespace cloudflared_standin
