// Test doubles for the provider package: a recording runtime, a Tailscale-shaped runtime,
// fixed IPv6 addresses and a port source. For tests only; used from one test thread.
#pragma once

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "ipv6/inspect.h"
#include "provider/runtime.h"

namespace provider::testing_fakes {

// Calls that would change something are added to `calls` as text, so a test can check their order;
// plain queries and checks are not. Each result comes from a public field that the test sets
// beforehand.
class FakeRuntime : public Runtime {
 public:
  explicit FakeRuntime(std::string id) : id_(std::move(id)) {}
  base::Error AcceptMappings(const std::vector<PortMapping>& m) override {
    // Two mappings are recorded as "accept 2". The list itself is kept in `accepted`, even when
    // accept_error is set.
    calls.push_back("accept " + std::to_string(m.size()));
    accepted = m;
    return accept_error;
  }
  std::vector<BinaryRequirement> Binaries() const override { return {}; }
  base::Error Disable() override {
    calls.push_back("disable");
    // Set even when disable_error makes the call fail.
    state = connector::kStateDisconnected;
    return disable_error;
  }
  std::vector<connector::Endpoint> Endpoints() override { return {}; }
  std::string ID() const override { return id_; }
  base::Error Restore(const base::Context&) override {
    calls.push_back("restore");
    return restore_error;
  }
  std::vector<Field> Schema() const override { return {}; }
  connector::StatusResult Start(const base::Context&, const Settings& s) override {
    calls.push_back("start");
    started = s;
    // A failed start leaves the state as it was, though the settings are already in `started`. A
    // test can change start_state to have a start succeed without being connected.
    if (!start_error) state = start_state;
    return {Status(), start_error};
  }
  connector::Status Status() override {
    connector::Status s;
    s.Provider = id_;
    s.State = state;
    // Present in every state, also when disconnected.
    s.ShareURL = "https://share.example/";
    return s;
  }
  base::Error Stop() override {
    // Unlike Disable, this leaves `state` alone.
    calls.push_back("stop");
    return stop_error;
  }
  base::Error Validate(const Settings&) override { return validate_error; }
  base::Error Preflight(const base::Context&) override { return preflight_error; }
  base::Error PreflightSettings(const base::Context&, const Settings&) override { return settings_preflight_error; }

  std::vector<std::string> calls;
  Settings started;
  std::vector<PortMapping> accepted;
  std::string state = connector::kStateDisconnected;
  std::string start_state = connector::kStateConnected;
  // A default Error means success, so a test sets only the ones that should fail.
  base::Error accept_error, disable_error, restore_error, start_error, stop_error;
  base::Error validate_error, preflight_error, settings_preflight_error;

 private:
  std::string id_;
};

// Adds the calls that replace, restore and keep mappings. It also records Validate, which the base
// does not, so tests can see whether validation came before a change.
class FakeTailscale : public FakeRuntime {
 public:
  FakeTailscale() : FakeRuntime(kTailscale) {}
  base::Error ReplaceMappings(const base::Context&, const std::vector<PortMapping>& m) override {
    calls.push_back("replace " + std::to_string(m.size()));
    replaced = m;
    return replace_error;
  }
  base::Error RestoreWithMappings(const base::Context&, const std::vector<PortMapping>& m) override {
    calls.push_back("restore-with " + std::to_string(m.size()));
    // Shares `replaced` with ReplaceMappings; the entry in `calls` tells which of the two set it.
    replaced = m;
    return base::OK();
  }
  base::Error Validate(const Settings&) override {
    calls.push_back("validate");
    return validate_error;
  }
  base::Error KeepMappings(const std::vector<PortMapping>& m) override {
    calls.push_back("keep " + std::to_string(m.size()));
    // Kept apart from `replaced`, so a test can tell mappings that were only saved from those put
    // to use.
    kept = m;
    return base::OK();
  }
  std::vector<PortMapping> replaced, kept;
  base::Error replace_error;
};

class FixedAddresses : public ipv6::Source {
 public:
  // Each string must be IPv6 text such as "2001:db8::1", which inet_pton turns into the 16 raw
  // bytes.
  explicit FixedAddresses(std::vector<std::string> ips) {
    for (const auto& ip : ips) {
      std::array<uint8_t, 16> raw{};
      inet_pton(AF_INET6, ip.c_str(), raw.data());
      list.push_back(ipv6::Address::From(raw, "eth0", 64));
    }
  }
  base::Result<std::vector<ipv6::Address>> Addresses(const base::Context& ctx) override {
    if (base::Error err = ctx.Err()) return err;
    return list;
  }
  // Public, so a test can change the addresses between two calls.
  std::vector<ipv6::Address> list;
};

// The two queries have separate lists and errors, so one can fail while the other still answers. A
// set error wins over its list.
class FakePorts : public PortSource {
 public:
  base::Result<std::vector<ResolvedPort>> ResolvePorts(const base::Context&) override {
    if (resolve_error) return resolve_error;
    return resolved;
  }
  base::Result<std::vector<ResolvedPort>> KnownPorts(const base::Context&) override {
    if (known_error) return known_error;
    return known;
  }
  std::vector<ResolvedPort> resolved, known;
  base::Error resolve_error, known_error;
};

// Uses one number on both sides: Port("web", 8080, "http") maps 8080 to 8080, the untranslated
// form that validateIPv6Mappings accepts.
inline ResolvedPort Port(const std::string& id, int port, const std::string& protocol) {
  return ResolvedPort{id, PortMapping{port, protocol, port}};
}

}  // namespace provider::testing_fakes
