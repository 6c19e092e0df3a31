/*
 * Sends the product as a small JSON body to the daemon's socket and turns the answer into a status
 * or an error that callers can compare.
 */
#include "binaries/client.h"

#include "connector/unix_post.h"

namespace binaries {

using base::Error;
using base::Result;

const Error ErrServiceUnavailable = base::NewError("binary service unavailable");
const Error ErrInvalidServiceResponse = base::NewError("invalid binary service response");

Result<Status> Client::Call(const base::Context& parent, const std::string& action, const std::string& product) const {
  auto [ctx, cancel] = base::WithTimeout(parent, CallLimit);
  json::OrderedValue body = json::OrderedValue::object();
  body["product"] = product;
  Result<connector::UnixAnswer> got =
      connector::PostUnix(ctx, Socket, "http://binaries/binaries/" + action, json::Dump(body), kReplyLimit);
  if (!got.ok()) return base::Is(got.error(), connector::ErrNoAnswer) ? ErrServiceUnavailable : ErrInvalidServiceResponse;
  reply a;
  if (got->status != 200 || got->truncated || json::Decode(got->body, a, json::Mode::kLenient)) {
    return ErrInvalidServiceResponse;
  }
  // The codes come before the text: an answer carrying both must yield the shared error value,
  // which callers can match, rather than a new error made from its text. Codes not listed fall
  // through to the text.
  if (a.Code == "busy") return ErrOperationBusy;
  if (a.Code == "no_previous") return ErrNoPrevious;
  if (a.Code == "release_too_old") return ErrTooOld;
  if (!a.Error.empty()) return base::NewError(a.Error);
  return a.Status;
}

}  // namespace binaries
