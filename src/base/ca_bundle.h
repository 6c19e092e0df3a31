// Which file of trusted certificate authorities the programs' TLS clients use. DSM keeps the
// system's bundle at the usual Linux place on most models, but not on every one, and an old model's
// may be empty or broken; the package therefore carries a Mozilla bundle of its own, taken from
// Debian's ca-certificates when the package is built. Pure functions of the files; any thread.
#pragma once

#include <string>
#include <vector>

namespace base {

// Where DSM (like most Linux systems) keeps the system's bundle, in the order they are tried.
extern const std::vector<std::string> kSystemCABundles;

// The package's own bundle below the installed package's folder (SYNOPKG_PKGDEST).
std::string PackagedCABundle(const std::string& target);

// Whether `path` is a regular file (a link to one counts) whose first 64 KiB hold a PEM
// certificate.
bool UsableCABundle(const std::string& path);

// The first usable bundle of `system`, else `packaged` when it is usable, else "" (the TLS
// library's built-in default).
std::string ChooseCABundle(const std::vector<std::string>& system, const std::string& packaged);

// What the client programs' environment needs so that they trust `chosen`, ChooseCABundle's
// answer. They are Go programs, whose crypto/x509 on Linux reads the first of its own list of
// bundle files that it can read, starting with kSystemCABundles' first, even when that one is
// empty, and reads SSL_CERT_FILE instead when it is set. Nothing when `chosen` is that first
// bundle or "" (nothing usable: they keep their own search); else SSL_CERT_FILE=chosen.
std::vector<std::string> CABundleEnvironment(const std::string& chosen);

}  // namespace base
