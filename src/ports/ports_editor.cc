// Test helper program for two processes sharing "ports.json": "write DIR N TAG" creates N
// custom entries named TAG-i one after another; "read DIR N" takes N snapshots and checks
// that each decodes and that the revision never goes back; "dsm DIR ID" enables DSM's service
// ID ("dsm-http", "dsm-https") with its exposure confirmed, as the app does (the benchmarks'
// set-up). Exit status 0 when all went well.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ports/store.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const ports::Store store(argv[2], ports::Running);
  const int n = std::atoi(argv[3]);
  const base::Context bg = base::Context::Background();
  if (mode == "write" && argc == 5) {
    for (int i = 0; i < n; ++i) {
      ports::Input in;
      in.Name = std::string(argv[4]) + "-" + std::to_string(i);
      in.Protocol = "tcp";
      in.Port = (argv[4][0] == 'a' ? 20000 : 30000) + i;
      auto r = store.Upsert(bg, nullptr, in);
      if (!r.ok()) {
        std::fprintf(stderr, "upsert: %s\n", r.error().message().c_str());
        return 1;
      }
    }
    return 0;
  }
  if (mode == "dsm") {
    const ports::DatastoreDetector detector;
    auto r = store.SetDSM(bg, &detector, argv[3], true, true);
    if (!r.ok()) {
      std::fprintf(stderr, "dsm: %s\n", r.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "read") {
    uint64_t last = 0;
    for (int i = 0; i < n; ++i) {
      auto s = store.load();
      if (!s.ok()) {
        std::fprintf(stderr, "load: %s\n", s.error().message().c_str());
        return 1;
      }
      if (s->Revision < last) return 1;
      last = s->Revision;
    }
    return 0;
  }
  return 2;
}
