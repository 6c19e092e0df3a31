// The "cloudflare" provider: the Cloudflare tunnel as a Runtime. Thread-safety is the tunnel's:
// its operations serialise themselves and Status never waits behind them.
#pragma once

#include "cloudflare/tunnel.h"
#include "provider/runtime.h"

namespace provider {

// Adapts cloudflare::Tunnel to the Runtime interface. It keeps no state besides the tunnel, so
// most methods simply forward, and Validate needs no running tunnel.
class CloudflareTunnel final : public Runtime {
 public:
  explicit CloudflareTunnel(cloudflare::Config cfg) : tunnel_(std::move(cfg)) {}

  base::Error AcceptMappings(const std::vector<PortMapping>& mappings) override;
  std::vector<BinaryRequirement> Binaries() const override { return {{"cloudflared", {"--version"}}}; }
  base::Error Disable() override { return tunnel_.Disable(); }
  // Takes a fresh status for each call, so its result may differ from that of a separate Status
  // call.
  std::vector<connector::Endpoint> Endpoints() override { return tunnel_.Status().Endpoints; }
  std::string ID() const override { return kCloudflare; }
  base::Error Restore(const base::Context& ctx) override { return tunnel_.Restore(ctx); }
  std::vector<Field> Schema() const override;
  connector::StatusResult Start(const base::Context& ctx, const Settings& settings) override;
  connector::Status Status() override { return tunnel_.Status(); }
  base::Error Stop() override { return tunnel_.Stop(); }
  base::Error Validate(const Settings& settings) override;
  // Has to agree with the Forget override below, which ignores its context because the tunnel's
  // Forget takes none.
  bool HasForget() const override { return true; }
  base::Result<connector::Forgot> Forget(const base::Context&) override { return tunnel_.Forget(); }
  bool Saved() const override { return tunnel_.Saved(); }

  // The reference is valid only as long as this object, which owns the tunnel.
  cloudflare::Tunnel& tunnel() { return tunnel_; }

 private:
  cloudflare::Tunnel tunnel_;
};

}  // namespace provider
