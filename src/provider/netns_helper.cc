// Test helper program, run inside a network namespace: "inspect" prints the inspection of the
// namespace's real addresses for one https port; "selection DIR" drives an IPv6 selection over
// those addresses (connect, status, disconnect, forget, then a restore by a fresh selection as
// a restarted daemon would) and prints one JSON line per step.
#include <cstdio>
#include <string>

#include "base/json.h"
#include "ipv6/inspect.h"
#include "provider/ipv6_runtime.h"
#include "provider/selection.h"

namespace {

using namespace provider;
const base::Context kBg = base::Context::Background();

class OnePort : public ipv6::PortSource {
 public:
  base::Result<std::vector<ipv6::Port>> Ports(const base::Context&) override {
    return std::vector<ipv6::Port>{{5001, "https"}};
  }
};

class DsmPorts : public PortSource {
 public:
  base::Result<std::vector<ResolvedPort>> ResolvePorts(const base::Context&) override {
    return std::vector<ResolvedPort>{{"dsm-http", {5000, "http", 5000}}, {"dsm-https", {5001, "https", 5001}}};
  }
};

void print(const std::string& step, const connector::StatusResult& r) {
  base::json::OrderedValue line = base::json::OrderedValue::object();
  line["step"] = step;
  line["error"] = r.error.message();
  line["state"] = r.status.State;
  base::json::OrderedValue urls = base::json::OrderedValue::array();
  for (const auto& e : r.status.Endpoints) urls.push_back(e.URL);
  line["urls"] = urls;
  std::printf("%s\n", base::json::Dump(line).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "inspect") {
    OnePort ports;
    std::printf("%s\n", base::json::Encode(ipv6::Provider{nullptr, &ports, nullptr}.Inspect(kBg)).c_str());
    return 0;
  }
  if (mode != "selection" || argc != 3) return 2;
  const std::string dir = argv[2];
  DsmPorts ports;
  {
    IPv6Runtime rt(dir);
    Selection sel(dir, {&rt});
    sel.SetPortSource(&ports);
    connector::Request r;
    r.Provider = kIPv6;
    r.ConfirmExposure = true;
    r.ServiceIDs = std::vector<std::string>{"dsm-https"};
    print("connect", sel.Connect(kBg, r));
    print("status", {sel.Status(), base::OK()});
  }
  {
    IPv6Runtime rt(dir);
    Selection sel(dir, {&rt});
    sel.SetPortSource(&ports);
    print("restore", {sel.Status(), sel.Restore(kBg)});
    print("restored", {sel.Status(), base::OK()});
    print("disconnect", sel.Disconnect());
    print("forget", sel.Forget(base::Context::Background()));
  }
  return 0;
}
