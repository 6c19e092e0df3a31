// MultiSelection: one Selection per provider id, so several providers run at once. It routes
// each request to the child of the provider it names, aggregates the children's statuses,
// fans port changes out to every child, and converts the earlier single-provider layout on
// first use in an order that survives an interruption at any point. Every operation holds its
// lock throughout, including the child operations (lock order: this, child, runtime). Status
// never waits for it: while an operation holds it, the children answer for themselves.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "connector/controller.h"
#include "provider/selection.h"

namespace provider {

extern const base::Error ErrInvalidConnectionsSettings;  // "invalid connections settings"

// The marker of a complete per-provider layout: exactly these 12 bytes.
inline constexpr const char* kConnectionsMarker = R"({"schema":1})";

class MultiSelection final : public connector::Controller {
 public:
  // `runtimes` are not owned and must outlive the selection.
  MultiSelection(std::string dir, const std::vector<Runtime*>& runtimes);

  connector::StatusResult Connect(const base::Context& ctx, const connector::Request& request) override;
  bool HasDisconnectProvider() const override { return true; }
  bool HasForget() const override { return true; }
  connector::StatusResult DisconnectProvider(const std::string& id) override;
  connector::StatusResult Forget(const base::Context& ctx, const std::string& id) override;
  connector::StatusResult Disconnect() override;
  base::Error Restore(const base::Context& ctx) override;
  base::Error Stop() override;
  connector::Status Status() override;
  connector::Status StatusFor(const std::string& id);

  void SetPortSource(PortSource* source);
  std::string PortEpoch();
  base::Error ReplacePorts(const base::Context& ctx, const std::vector<ResolvedPort>& ports);
  base::Error WithdrawPorts(const base::Context& ctx);
  // One provider's side of the port fan-out: its child's epoch ("" for an unknown id), and
  // the ports applied to its child alone (ErrNotMappingOwner for an unknown id).
  std::string PortEpochFor(const std::string& id);

  // Switches provider `id` to newly installed programs through its child selection, holding
  // this lock throughout; ErrUnavailable for an id without a child.
  base::Error UpdateBinaries(const base::Context& ctx, const std::string& id, const PrepareRefresh& prepare);
  BinaryLimits binaryLimits;
  base::Error ReplacePortsFor(const base::Context& ctx, const std::string& id, const std::vector<ResolvedPort>& ports);

  // Test hook: called with each file path just before the conversion writes it; an error
  // returned stands for a failed write at that point.
  std::function<base::Error(const std::string& path)> beforeWrite;

 private:
  base::Error initialize() REQUIRES(mu_);
  base::Error convert() REQUIRES(mu_);
  base::Error writeFile(const std::string& path, const std::string& data) REQUIRES(mu_);
  connector::Status status() REQUIRES(mu_);
  // The children's statuses joined; `failed` marks the whole as failed.
  connector::Status joined(bool failed);
  Selection* child(const std::string& id) const;
  std::string childDir(const std::string& id) const;
  std::string childFile(const std::string& id) const;

  // What Status shows while a binary switch holds mu_: the switched provider as it was before,
  // marked connecting, and the conversion's failure flag of that moment.
  struct switchView {
    std::string id;
    connector::Status status;
    bool failed = false;
  };
  connector::Status switchingStatus(const switchView& view);

  base::Mutex mu_;
  base::Mutex switch_mu_ ACQUIRED_AFTER(mu_);
  std::optional<switchView> switch_ GUARDED_BY(switch_mu_);
  const std::string dir_;
  std::map<std::string, std::unique_ptr<Selection>> children_;  // fixed at construction
  bool initialized_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
  std::atomic<bool> failed_shown_{false};  // failed_ as the last status saw it
};

}  // namespace provider
