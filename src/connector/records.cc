/*
 * Answers small questions about the records: which providers are still disconnecting, which one a
 * request means and whether an id is known.
 */
#include "connector/records.h"

#include <algorithm>

namespace connector {

bool Status::Stopping() const { return !stopping(*this).empty(); }

std::vector<std::string> stopping(const Status& status) {
  std::vector<std::string> providers;
  for (const Status& entry : status.Connections) {
    if (entry.State == kStateDisconnecting) providers.push_back(entry.Provider);
  }
  // Used only when no entry matched, so a combined status does not add its own name to theirs.
  if (providers.empty() && status.State == kStateDisconnecting) providers.push_back(status.Provider);
  return providers;
}

std::string ConnectProvider(const Request& request) {
  return request.Provider.empty() ? kCloudflare : request.Provider;
}

bool Checkable(std::string_view provider) {
  return std::any_of(std::begin(kProviders), std::end(kProviders),
                     [provider](const char* id) { return provider == id; });
}

}  // namespace connector
