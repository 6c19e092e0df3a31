#include "cmd/linkd/managed_selection.h"

#include "connector/errors.h"

namespace linkd {

using base::Error;
using connector::Capability;
using connector::ErrChecksUnavailable;
using connector::ErrForgetUnavailable;
using connector::ErrScopedDisconnectUnavailable;
using connector::StatusResult;

StatusResult managedSelection::Connect(const base::Context& ctx, const connector::Request& request) {
  // A new attempt makes the provider's last check result meaningless.
  if (checker_ != nullptr) checker_->Forget(request.Provider);
  return selection_.Connect(ctx, request);
}

StatusResult managedSelection::Disconnect() { return selection_.Disconnect(); }

connector::Status managedSelection::Status() { return selection_.Status(); }

Error managedSelection::Restore(const base::Context& ctx) {
  auto* restorer = Capability<connector::Restorer>(&selection_);
  return restorer ? restorer->Restore(ctx) : Error();
}

StatusResult managedSelection::DisconnectProvider(const std::string& provider) {
  auto* scoped = Capability<connector::ScopedDisconnecter>(&selection_);
  if (scoped == nullptr) return {connector::Status{}, ErrScopedDisconnectUnavailable};
  return scoped->DisconnectProvider(provider);
}

StatusResult managedSelection::Forget(const std::string& provider) {
  auto* forgetter = Capability<connector::Forgetter>(&selection_);
  if (forgetter == nullptr) return {connector::Status{}, ErrForgetUnavailable};
  return forgetter->Forget(provider);
}

connector::CheckOutcome managedSelection::Check(const base::Context& ctx, const std::string& provider) {
  if (checker_ == nullptr) return {connector::CheckResult{}, ErrChecksUnavailable};
  return {checker_->Check(ctx, provider), Error()};
}

Error managedSelection::Stop() {
  if (binaries_ != nullptr) {
    if (Error err = binaries_->Close()) return err;
  }
  return selection_.Stop();
}

}  // namespace linkd
