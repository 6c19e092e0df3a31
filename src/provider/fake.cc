/*
 * Answers Connect from two fixed tokens and Status from the record handed in, so the caller's
 * record is the only memory of a connection.
 */
#include "provider/fake.h"

#include "provider/errors.h"

namespace provider {

const base::Error ErrInvalidDemoToken = base::NewError("invalid demo token");

namespace {

Connection connected() {
  Connection c;
  c.Connected = true;
  c.ShareURL = kDemoShareURL;
  return c;
}

}  // namespace

base::Result<Connection> Fake::Connect(const base::Context& ctx, const std::string& token) const {
  // Checked before the token, so an ended context wins even over kDemoToken.
  if (base::Error err = ctx.Err()) return err;
  if (token == kDemoToken) return connected();
  if (token == kDemoUnavailableToken) return ErrUnavailable;
  return ErrInvalidDemoToken;
}

base::Result<Connection> Fake::Status(const base::Context& ctx, const Connection& record) const {
  if (base::Error err = ctx.Err()) return err;
  // Built anew from the constants; nothing else in `record` is carried over.
  return record.Connected ? connected() : Connection{};
}

}  // namespace provider
