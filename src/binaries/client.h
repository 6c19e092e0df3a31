// The app's side of the binary service: one call per request over the daemon's control
// socket. A Client holds only its settings; calls from several threads are independent.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "binaries/manager.h"

namespace binaries {

extern const base::Error ErrServiceUnavailable;      // "binary service unavailable"
extern const base::Error ErrInvalidServiceResponse;  // "invalid binary service response"

inline constexpr size_t kReplyLimit = 16385;

// The service's answer on the wire: the status (zero beside an error), the error's text and
// its code ("busy" or "no_previous"), both left out when empty.
struct reply {
  binaries::Status Status;
  std::string Error;
  std::string Code;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("status", self.Status, json::kAlways);
    field("error", self.Error, json::kOmitEmpty);
    field("code", self.Code, json::kOmitEmpty);
  }
};

class Client {
 public:
  explicit Client(std::string socket) : Socket(std::move(socket)) {}

  std::string Socket;                         // the daemon's control socket
  std::chrono::milliseconds CallLimit{8000};  // the whole exchange

  // The service's answer to `action` for `product`. "busy" and "no_previous" come back as
  // ErrOperationBusy and ErrNoPrevious themselves; another error as a plain error.
  base::Result<Status> Call(const base::Context& ctx, const std::string& action, const std::string& product) const;
};

}  // namespace binaries
