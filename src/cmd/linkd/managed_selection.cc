#include "cmd/linkd/managed_selection.h"

#include "connector/errors.h"

namespace linkd {

using base::Error;
using connector::StatusResult;

StatusResult managedSelection::Connect(const base::Context& ctx, const connector::Request& request) {
  // A new attempt makes the provider's last check result meaningless (a connect naming no
  // provider is Cloudflare's).
  if (checker_ != nullptr) checker_->Reset(connector::ConnectProvider(request));
  return selection_.Connect(ctx, request);
}

StatusResult managedSelection::Disconnect() {
  // A provider on its way down is no longer "ok", whatever its last check said.
  if (checker_ != nullptr) {
    for (const char* provider : connector::kProviders) checker_->Reset(provider);
  }
  return selection_.Disconnect();
}

connector::Status managedSelection::Status() { return selection_.Status(); }

Error managedSelection::Restore(const base::Context& ctx) {
  return selection_.Restore(ctx);
}

StatusResult managedSelection::DisconnectProvider(const std::string& provider) {
  if (checker_ != nullptr && selection_.HasDisconnectProvider()) checker_->Reset(provider);
  return selection_.DisconnectProvider(provider);
}

StatusResult managedSelection::Forget(const base::Context& ctx, const std::string& provider) {
  return selection_.Forget(ctx, provider);
}

connector::CheckOutcome managedSelection::Check(const base::Context& ctx, const std::string& provider) {
  if (checker_ == nullptr) return Controller::Check(ctx, provider);
  return {checker_->Check(ctx, provider), base::OK()};
}

Error managedSelection::Stop() {
  if (binaries_ != nullptr) {
    if (Error err = binaries_->Close()) return err;
  }
  return selection_.Stop();
}

}  // namespace linkd
