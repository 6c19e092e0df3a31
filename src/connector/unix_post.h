// One HTTP POST over the daemon's unix control socket, with a bounded answer: what both the
// control client and the binary service's client send. Stateless; safe from any thread.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace connector {

// No answer came (the daemon is not listening, or the context ended first).
extern const base::Error ErrNoAnswer;  // "no answer on the control socket"

// libcurl's process-wide set-up, done once whoever asks first; call before any transfer.
void InitCurl();

// Makes `curl` open its sockets close-on-exec from birth: the daemon starts other programs.
void UseCloexecSockets(CURL* curl);

struct UnixAnswer {
  long status = 0;
  std::string body;        // at most the limit's bytes
  bool truncated = false;  // the answer went on past the limit
};

// POSTs `body` as JSON to `url` (its host is a placeholder) through the unix socket `socket`
// and reads at most `limit` bytes of the answer. Sockets are close-on-exec from birth.
base::Result<UnixAnswer> PostUnix(const base::Context& ctx, const std::string& socket, const std::string& url,
                                  const std::string& body, size_t limit);

}  // namespace connector
