/*
 * Builds what release services would answer for given product versions and installs those answers
 * as routes on a running Server. Publish takes the three products in turn, skipping those without
 * a version: it derives a checksum or signature from the very bytes it will serve, then sets the
 * metadata and download routes. The URLs in the answers carry the server's real ports, so it must
 * be started first. SigningKey holds raw key bytes and supplies the Tailscale signatures. Failures
 * come back as base::Error values, and routes set before a failure stay in place.
 */
#include "standins/feed/catalog.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/digest.h"

namespace feed {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// Freeing also closes an archive that is still open, which can call the write callback once more
// on an early return.
struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string Base64(const std::string& raw) {
  // Base64 gives 4 characters per 3 bytes, rounded up, and EVP_EncodeBlock adds a NUL: 32 bytes
  // need 4 * 11 + 1 = 45, and the resize then drops the NUL to leave 44.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Wraps a body in a 200 answer. Passing `download` applies the catalogue's pace and stall, so
// Publish gives it for program downloads and leaves metadata and signatures prompt.
Response Body(std::string body, const Catalog* download = nullptr) {
  Response r;
  r.body = std::move(body);
  if (download != nullptr) {
    r.pace = download->pace;
    if (download->stall) {
      r.fault = Fault::kStall;
      r.stall = download->stall_for;
    }
  }
  return r;
}

std::string URL(Server& server, HostIndex host, const std::string& path) { return "https://" + server.Host(host) + path; }

}  // namespace

base::Result<SigningKey> SigningKey::Load(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!bio) return base::NewError("signing key: cannot open " + path);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The type check comes before the raw reads because the 32-byte buffers below fit Ed25519 keys.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return base::NewError("signing key: not Ed25519: " + path);
  SigningKey k;
  k.private_raw_.resize(32);
  k.public_raw_.resize(32);
  // The lengths go in as buffer capacity and come back as bytes written.
  size_t priv_len = 32, pub_len = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(k.private_raw_.data()), &priv_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(k.public_raw_.data()), &pub_len) != 1) {
    return base::NewError("signing key: unreadable: " + path);
  }
  return k;
}

// The block holds the bare 32 key bytes, not the usual DER structure. Their 44 characters fit on
// one PEM line, so no wrapping is needed.
std::string SigningKey::PublicPEM(const std::string& type) const {
  return "-----BEGIN " + type + "-----\n" + Base64(public_raw_) + "\n-----END " + type + "-----\n";
}

base::Result<std::string> SigningKey::Sign(const std::string& message) const {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(private_raw_.data()), private_raw_.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest argument is null and the message must go through
  // the one-shot EVP_DigestSign, not in parts. The null checks come first so that a failed
  // allocation never reaches OpenSSL.
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return base::NewError("signing failed");
  }
  sig.resize(len);
  return sig;
}

std::string PackageMessage(const std::string& package) {
  std::string hash(32, '\0');
  unsigned int size = 0;
  EVP_Digest(package.data(), package.size(), reinterpret_cast<unsigned char*>(hash.data()), &size, EVP_blake2s256(),
             nullptr);
  // Appends the length as 8 bytes, lowest first: a 300-byte package (0x012c) adds 2c 01 and then
  // six zero bytes, which brings the message to 32 + 8 = 40 bytes.
  for (int i = 0; i < 8; ++i) hash += static_cast<char>((package.size() >> (8 * i)) & 0xff);
  return hash;
}

base::Result<std::string> TarGz(const std::vector<Entry>& entries) {
  // Declared before the archive so that it outlives it: the write callback appends here, even
  // while the archive is being freed.
  std::string out;
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  // Fast compression: test payloads can be large sanitizer builds.
  if (!a || archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1") != ARCHIVE_OK) {
    return base::NewError("archive: setup failed");
  }
  // Without this, libarchive pads the last block of callback output to the full block size,
  // leaving filler after the gzip data.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // Without captures the lambda converts to the C callback type; `out` reaches it as the client
  // data instead. Returning the full length reports that nothing was left unwritten.
  const auto write = [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  if (archive_write_open(a.get(), &out, nullptr, write, nullptr) != ARCHIVE_OK) return base::NewError("archive: open failed");
  for (const Entry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    // A trailing slash is what marks a directory; its data is ignored and its size is written as
    // 0.
    const bool dir = !e.name.empty() && e.name.back() == '/';
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    // The size has to be known before the header is written, because in a tar stream the header
    // precedes the data.
    archive_entry_set_size(entry.get(), dir ? 0 : static_cast<la_int64_t>(e.data.size()));
    // A fixed time keeps the member headers independent of the clock.
    archive_entry_set_mtime(entry.get(), 1800000000, 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return base::NewError("archive: header failed");
    if (!dir && archive_write_data(a.get(), e.data.data(), e.data.size()) != static_cast<la_ssize_t>(e.data.size())) {
      return base::NewError("archive: write failed");
    }
  }
  // Closing flushes the tar trailer and the end of the gzip stream into `out`, so it must succeed
  // before `out` is returned.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return base::NewError("archive: close failed");
  return out;
}

// Stops at the first error. The catalogue is read during the call and not kept; publishing again
// replaces answers at the same targets, while calls for different products add up.
base::Error Publish(Server& server, const Catalog& c, const SigningKey& root, const SigningKey& signer) {
  using nlohmann::json;
  if (!c.netbird.empty()) {
    const std::string v = c.netbird;
    base::Result<std::string> archive = TarGz({{"netbird", c.program}, {"LICENSE", "license\n", 0644}});
    if (!archive.ok()) return archive.error();
    // The version has its "v" in the tag and the path but not in file names, and "arm" is
    // published as "armv6": version 1.2.3 gives netbird_1.2.3_linux_armv6.tar.gz under
    // .../download/v1.2.3/.
    const std::string name = "netbird_" + v + "_linux_" + (c.arch == "arm" ? std::string("armv6") : c.arch) + ".tar.gz";
    const std::string prefix = "/netbirdio/netbird/releases/download/v" + v + "/";
    const std::string sums = "netbird_" + v + "_checksums.txt";
    const json release = {
        {"tag_name", "v" + v},
        {"draft", false},
        {"prerelease", false},
        {"assets", json::array({{{"name", name}, {"browser_download_url", URL(server, kWebHost, prefix + name)}},
                                {{"name", sums}, {"browser_download_url", URL(server, kWebHost, prefix + sums)}}})}};
    server.Set(kAPIHost, "/repos/netbirdio/netbird/releases/latest", Body(release.dump()));
    // The digest covers the archive, not the program inside it, in the two-space layout that
    // sha256sum prints.
    server.Set(kWebHost, prefix + sums, Body(base::Sha256Hex(*archive) + "  " + name + "\n"));
    // The advertised URL only redirects, so a client must follow it to the asset host, where the
    // pace and stall apply.
    server.Set(kWebHost, prefix + name, Redirect(URL(server, kAssetHost, "/netbird/" + name)));
    server.Set(kAssetHost, "/netbird/" + name, Body(*archive, &c));
  }
  if (!c.cloudflared.empty()) {
    const std::string v = c.cloudflared;
    const std::string path = "/cloudflare/cloudflared/releases/download/" + v + "/cloudflared-linux-" + c.arch;
    // cloudflared is served as a bare program, so its digest is that of the payload itself and
    // travels in the release metadata instead of a checksum file.
    const json release = {{"tag_name", v},
                          {"body", ""},
                          {"draft", false},
                          {"prerelease", false},
                          {"assets", json::array({{{"name", "cloudflared-linux-" + c.arch},
                                                   {"browser_download_url", URL(server, kWebHost, path)},
                                                   {"digest", "sha256:" + base::Sha256Hex(c.program)}}})}};
    server.Set(kAPIHost, "/repos/cloudflare/cloudflared/releases/latest", Body(release.dump()));
    server.Set(kWebHost, path, Body(c.program, &c));
  }
  if (!c.tailscale.empty()) {
    const std::string v = c.tailscale;
    const std::string dir = "tailscale_" + v + "_" + c.arch + "/";
    base::Result<std::string> archive = TarGz({{dir, "", 0755},
                                               {dir + "tailscale", c.program},
                                               {dir + "tailscaled", c.program},
                                               {dir + "systemd/", "", 0755},
                                               {dir + "systemd/tailscaled.service", "unit\n", 0644}});
    if (!archive.ok()) return archive.error();
    const std::string file = "tailscale_" + v + "_" + c.arch + ".tgz";
    // The root signs this exact text, and the same string is served as /distsign.pub; changing one
    // without the other breaks the signature.
    const std::string bundle = signer.PublicPEM("SIGNING PUBLIC KEY");
    base::Result<std::string> bundle_sig = root.Sign(bundle);
    // Both signatures are made before the first route is set, so a signing failure leaves no
    // partial Tailscale release behind.
    base::Result<std::string> package_sig = signer.Sign(PackageMessage(*archive));
    if (!bundle_sig.ok()) return bundle_sig.error();
    if (!package_sig.ok()) return package_sig.error();
    const json feed = {{"TarballsVersion", v}, {"Tarballs", {{c.arch, file}}}};
    // The query is part of this route's key, so a request for plain /stable/ does not match it.
    server.Set(kPackageHost, "/stable/?mode=json", Body(feed.dump()));
    server.Set(kPackageHost, "/stable/" + file, Redirect(URL(server, kTailscaleCDNHost, "/stable/" + file)));
    server.Set(kPackageHost, "/stable/" + file + ".sig",
               Redirect(URL(server, kTailscaleCDNHost, "/stable/" + file + ".sig")));
    server.Set(kTailscaleCDNHost, "/stable/" + file, Body(*archive, &c));
    server.Set(kTailscaleCDNHost, "/stable/" + file + ".sig", Body(*package_sig));
    server.Set(kPackageHost, "/distsign.pub", Body(bundle));
    server.Set(kPackageHost, "/distsign.pub.sig", Body(*bundle_sig));
  }
  return base::OK();
}

}  // namespace feed
