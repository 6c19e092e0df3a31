// The controller behind the control socket: joins the provider selection (through the
// asynchronous controller), the binary service and the connection checker. Thread-safe as
// far as its parts are; it adds no lock of its own.
#pragma once

#include <string>

#include "connector/controller.h"

namespace linkd {

// The asynchronous controller as managedSelection sees it: a Controller whose optional
// operations (scoped disconnect, forget, restore) are forwarded as they are.
using lifecycleSelection = connector::Controller;

// What managedSelection needs of the binary service: closing it on the way out.
class BinaryService {
 public:
  virtual ~BinaryService() = default;
  virtual base::Error Close() = 0;
};

// What managedSelection needs of the connection checker.
class ConnectionChecker {
 public:
  virtual ~ConnectionChecker() = default;
  // Drops the provider's results, so its next check is a first one.
  virtual void Reset(const std::string& provider) = 0;
  virtual connector::CheckResult Check(const base::Context& ctx, const std::string& provider) = 0;
};

class managedSelection final : public connector::Controller {
 public:
  // `binaries` and `checker` may be null while the daemon has none; the others must outlive
  // this object.
  managedSelection(lifecycleSelection& selection, BinaryService* binaries, ConnectionChecker* checker)
      : selection_(selection), binaries_(binaries), checker_(checker) {}

  connector::StatusResult Connect(const base::Context& ctx, const connector::Request& request) override;
  connector::StatusResult Disconnect() override;
  connector::Status Status() override;
  base::Error Stop() override;
  bool HasDisconnectProvider() const override { return selection_.HasDisconnectProvider(); }
  bool HasForget() const override { return selection_.HasForget(); }
  // Checks are always answered here, with a check result, even while there is no checker.
  bool HasCheck() const override { return true; }
  connector::StatusResult DisconnectProvider(const std::string& provider) override;
  connector::StatusResult Forget(const base::Context& ctx, const std::string& provider) override;
  base::Error Restore(const base::Context& ctx) override;
  connector::CheckOutcome Check(const base::Context& ctx, const std::string& provider) override;

 private:
  lifecycleSelection& selection_;
  BinaryService* const binaries_;
  ConnectionChecker* const checker_;
};

}  // namespace linkd
