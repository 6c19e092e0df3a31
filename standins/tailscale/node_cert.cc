/*
 * Makes the OpenSSL contexts the node and its relay use: a server context whose key and
 * certificate are created in memory, and two client contexts that differ in whether they check the
 * peer. MakeNodeTLS reads the authority's certificate and key, builds a leaf certificate field by
 * field, signs it and loads it together with its key. OpenSSL objects sit in owning pointers, so
 * an early return frees what was made so far, and OpenSSL failures become errors through SSLError.
 */
#include "standins/tailscale/node_cert.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "base/fd.h"
#include "base/file.h"

namespace tailscale_standin {

namespace {

// The free function is a template argument that must return void. That is why BIOPtr below uses
// BIO_free_all: BIO_free returns an int and would not fit.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Reports the oldest error in this thread's OpenSSL queue, then empties the queue so that a later
// failure cannot pick up a stale entry. With nothing queued the text is, for example, "node key:
// unknown error".
base::Error SSLError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return base::NewError(what + ": " + text);
}

using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The file's bytes in a memory BIO (read through a close-on-exec descriptor).
base::Result<BIOPtr> ReadPEM(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  auto data = base::ReadLimited(fd->Get(), 1 << 20);
  if (!data.ok()) return base::Errorf("read {}: {}", path, data.error());
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || BIO_write(bio.get(), data->data(), static_cast<int>(data->size())) != static_cast<int>(data->size())) {
    return SSLError("buffer " + path);
  }
  return bio;
}

base::Result<X509Ptr> ReadCert(const std::string& path) {
  auto bio = ReadPEM(path);
  if (!bio.ok()) return bio.error();
  X509Ptr cert(PEM_read_bio_X509(bio->get(), nullptr, nullptr, nullptr));
  if (!cert) return SSLError("read certificate " + path);
  return cert;
}

base::Result<KeyPtr> ReadKey(const std::string& path) {
  auto bio = ReadPEM(path);
  if (!bio.ok()) return bio.error();
  // No passphrase callback is given, so OpenSSL would prompt on the terminal for an encrypted key;
  // the file should hold an unencrypted one.
  KeyPtr key(PEM_read_bio_PrivateKey(bio->get(), nullptr, nullptr, nullptr));
  if (!key) return SSLError("read key " + path);
  return key;
}

base::Error AddExtension(X509* cert, X509* authority, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, authority, cert, nullptr, nullptr, 0);
  // The value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
  // flag. X509_add_ext stores a copy, so `ext` still frees its own object.
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return SSLError("certificate extension " + value);
  return base::OK();
}

}  // namespace

base::Result<TLSContext> MakeNodeTLS(const std::string& ca_cert, const std::string& ca_key, const std::string& name) {
  auto ca = ReadCert(ca_cert);
  if (!ca.ok()) return ca.error();
  auto signer = ReadKey(ca_key);
  if (!signer.ok()) return signer.error();
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return SSLError("node key");

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return SSLError("new certificate");
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) return SSLError("serial");
  // Clearing the top bit (0xff becomes 0x7f) keeps the serial below 2^127, so it encodes as a
  // positive integer in at most 16 bytes with no extra leading zero byte.
  serial_bytes[0] &= 0x7f;
  BNPtr serial(BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return SSLError("serial");
  }
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600) == nullptr) {
    return SSLError("validity");
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // `subject` points into the certificate, so the entry is added in place. OpenSSL limits a common
  // name to 64 characters, so a longer `name` fails here. The issuer must equal the authority's
  // subject for clients to build the chain.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(ca->get())) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return SSLError("certificate names");
  }
  for (const auto& [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, "DNS:" + name},
                                   {NID_basic_constraints, "critical,CA:FALSE"},
                                   {NID_key_usage, "critical,digitalSignature"},
                                   {NID_ext_key_usage, "serverAuth"}}) {
    if (base::Error err = AddExtension(cert.get(), ca->get(), nid, value)) return err;
  }
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. The return value is the signature's length, hence the test for a positive
  // number.
  if (X509_sign(cert.get(), signer->get(), EVP_sha256()) <= 0) return SSLError("sign certificate");

  TLSContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // The context takes its own references to the certificate and key, so the local pointers may
  // free theirs. No authority certificate is added to the chain, so a client must already have it.
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return SSLError("node TLS context");
  }
  return ctx;
}

base::Result<TLSContext> MakeTrustingClientTLS() {
  TLSContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return SSLError("client TLS context");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

base::Result<TLSContext> MakeVerifyingClientTLS() {
  TLSContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return SSLError("verifying client TLS context");
  // This checks the chain only. The address is matched just for connections prepared with
  // VerifyAddress.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Call it before the handshake, which is when the address is compared. It changes the connection's
// own parameters, not the shared context, and returns false when `ip` does not parse as an
// address.
bool VerifyAddress(SSL* ssl, const std::string& ip) {
  return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str()) == 1;
}

}  // namespace tailscale_standin
