// Round trips of the control client: `bench_control COUNT SOCKET...` calls "status" through
// connector::Client COUNT times on each SOCKET, each call on a connection of its own as app's
// calls are. The sockets take turns in rounds of kRound calls, so a machine busy with
// something else for a while weighs on each alike; each socket first has kWarmup untimed calls.
// One line of figures in microseconds per socket, in the order given:
//   calls=COUNT mean_us=... p50_us=... p99_us=... max_us=...
// Any failed call ends the run with its error and exit status 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <numeric>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "connector/client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRound = 100;
constexpr long kWarmup = 50;

bool ParseCount(const char* text, long& out) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 1 || n > 10'000'000) return false;
  out = n;
  return true;
}

// The value at fraction `q` of the sorted samples (nearest rank).
double Quantile(const std::vector<double>& sorted, double q) {
  const auto rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.5);
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Makes `count` calls on `client`, adding each call's time to `micros` when it is given.
bool Calls(const connector::Client& client, long count, std::vector<double>* micros) {
  const base::Context ctx = base::Context::Background();
  for (long i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    const connector::StatusResult result = client.Call(ctx, "status");
    const Clock::time_point end = Clock::now();
    if (result.error) {
      std::fprintf(stderr, "bench_control: %s: %s\n", client.Socket.c_str(), result.error.message().c_str());
      return false;
    }
    if (micros != nullptr) micros->push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  return true;
}

int Run(int argc, char** argv) {
  long count = 0;
  if (argc < 3 || !ParseCount(argv[1], count)) {
    std::fprintf(stderr, "usage: bench_control COUNT SOCKET...\n");
    return 2;
  }
  std::vector<connector::Client> clients;
  for (int i = 2; i < argc; ++i) clients.emplace_back(argv[i]);
  std::vector<std::vector<double>> micros(clients.size());
  for (size_t c = 0; c < clients.size(); ++c) {
    if (!Calls(clients[c], kWarmup, nullptr)) return 1;
    micros[c].reserve(static_cast<size_t>(count));
  }
  for (long done = 0; done < count; done += kRound) {
    for (size_t c = 0; c < clients.size(); ++c) {
      if (!Calls(clients[c], std::min(kRound, count - done), &micros[c])) return 1;
    }
  }
  for (std::vector<double>& m : micros) {
    const double mean = std::accumulate(m.begin(), m.end(), 0.0) / static_cast<double>(m.size());
    std::sort(m.begin(), m.end());
    std::printf("calls=%ld mean_us=%.1f p50_us=%.1f p99_us=%.1f max_us=%.1f\n", count, mean, Quantile(m, 0.50),
                Quantile(m, 0.99), m.back());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::Guarded("bench_control", Run, argc, argv); }
