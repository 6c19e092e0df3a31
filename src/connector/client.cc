/*
 * Sends one JSON request per call over the control socket and turns the answer into a result or an
 * error. exchangeValue does the transfer and sorts the failures; Call and Check reach it through
 * the exchange template, which decodes the parsed answer into their small wrapper structs.
 */
#include "connector/client.h"

#include "connector/unix_post.h"

namespace connector {

using base::Error;
using base::Result;
namespace json = base::json;

const Error ErrServiceUnavailable = base::NewError("connector service unavailable");
const Error ErrInvalidResponse = base::NewError("invalid connector response");

namespace {

// Read before the real answer type: absent keys stay empty and mean no error, while a key of the
// wrong type makes the answer invalid.
struct ErrorKeys {
  std::string Error;
  std::string Code;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("error", self.Error, json::kAlways);
    field("code", self.Code, json::kAlways);
  }
};

struct StatusAnswer {
  Status status;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("status", self.status, json::kAlways);
  }
};

struct CheckAnswer {
  CheckResult check;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("check", self.check, json::kAlways);
  }
};

}  // namespace

Result<json::Value> Client::exchangeValue(const base::Context& parent, const std::string& operation,
                                          const json::OrderedValue& request) const {
  const std::chrono::milliseconds limit = operation == "shutdown" ? ShutdownLimit : CallLimit;
  // The call ends at the limit or with `parent`, whichever comes first.
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  Result<UnixAnswer> transfer = PostUnix(ctx, Socket, "http://connector/" + operation, json::Dump(request), kResponseLimit);
  // A failure other than ErrNoAnswer counts as an invalid response, such as one in a malformed
  // transfer.
  if (!transfer.ok()) return base::Is(transfer.error(), ErrNoAnswer) ? ErrServiceUnavailable : ErrInvalidResponse;

  Result<json::Value> answer = json::Parse(transfer->body);
  if (!answer.ok()) return ErrInvalidResponse;
  ErrorKeys keys;
  if (json::FromValue(*answer, keys, json::Mode::kLenient)) return ErrInvalidResponse;
  // Code goes first so that an answer with both keys keeps its code; with only "error", the text
  // becomes an uncoded error.
  if (!keys.Code.empty()) return base::Coded(keys.Code, keys.Error);
  if (!keys.Error.empty()) return base::NewError(keys.Error);
  return answer;
}

StatusResult Client::Call(const base::Context& ctx, const std::string& operation,
                          const json::OrderedValue& request) const {
  StatusAnswer answer;
  // Returns a fresh Status, so nothing decoded before a failure reaches the caller.
  if (Error err = exchange(ctx, operation, request, answer)) return {Status{}, err};
  return {answer.status, base::OK()};
}

CheckOutcome Client::Check(const base::Context& ctx, const std::string& provider) const {
  CheckAnswer answer;
  if (Error err = exchange(ctx, "check", json::ToValue(ProviderSelector{provider}), answer)) {
    return {CheckResult{}, err};
  }
  return {answer.check, base::OK()};
}

}  // namespace connector
