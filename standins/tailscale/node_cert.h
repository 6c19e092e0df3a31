// TLS for the stand-in node: a server context holding a certificate for the node's name signed
// by a test authority (made in memory at start), and a client context that trusts anything,
// for local services served over HTTPS. The contexts are shared read-only between threads.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace tailscale_standin {

using TLSContext = std::shared_ptr<SSL_CTX>;

// A server context with a fresh P-256 key and a certificate for `name` (subjectAltName DNS),
// valid from an hour ago for two days, signed by the authority in the PEM files `ca_cert` and
// `ca_key`.
base::Result<TLSContext> MakeNodeTLS(const std::string& ca_cert, const std::string& ca_key, const std::string& name);

// A client context that does not verify the peer.
base::Result<TLSContext> MakeTrustingClientTLS();
// A client context that verifies the peer against the system's authorities; each connection
// names the address it expects (VerifyAddress).
base::Result<TLSContext> MakeVerifyingClientTLS();
// Makes the connection `ssl` of a verifying context accept only a certificate for `ip`.
bool VerifyAddress(SSL* ssl, const std::string& ip);

}  // namespace tailscale_standin
