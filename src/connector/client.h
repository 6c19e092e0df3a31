// The client side of the control socket, used by linkd's own actions and by app. Each call
// opens its own connection, so calls from several threads are independent. A Client holds
// only its settings.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "connector/controller.h"

namespace connector {

// The two fixed failure texts of a call.
extern const base::Error ErrServiceUnavailable;  // "connector service unavailable"
extern const base::Error ErrInvalidResponse;     // "invalid connector response"

inline constexpr size_t kResponseLimit = 65537;

class Client {
 public:
  explicit Client(std::string socket) : Socket(std::move(socket)) {}

  std::string Socket;  // path of the control socket
  std::chrono::milliseconds CallLimit{8000};       // every operation but "shutdown"
  std::chrono::milliseconds ShutdownLimit{15000};  // "shutdown"

  // POSTs `request` (JSON null when null) to "/" + operation and returns the answer's
  // status. On failure the status is the zero status, even when the daemon sent one; coded
  // errors of the daemon keep their code.
  StatusResult Call(const base::Context& ctx, const std::string& operation,
                    const base::json::OrderedValue& request = nullptr) const;

  // "check" for `provider`; the zero result on failure.
  CheckOutcome Check(const base::Context& ctx, const std::string& provider) const;

  // The common request: sends, reads at most kResponseLimit bytes of the answer, turns its
  // "error" and "code" keys into an error and otherwise decodes the answer into `result`.
  template <typename R>
  base::Error exchange(const base::Context& ctx, const std::string& operation,
                       const base::json::OrderedValue& request, R& result) const {
    base::Result<base::json::Value> answer = exchangeValue(ctx, operation, request);
    if (!answer.ok()) return answer.error();
    if (base::json::FromValue(*answer, result, base::json::Mode::kLenient)) return ErrInvalidResponse;
    return base::OK();
  }

 private:
  base::Result<base::json::Value> exchangeValue(const base::Context& ctx, const std::string& operation,
                                                const base::json::OrderedValue& request) const;
};

}  // namespace connector
