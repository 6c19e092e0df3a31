// The named-domain tunnel's texts and files: the sign-in certificate that `cloudflared tunnel
// login` leaves, the tunnel credentials in their canonical form, the saved domain, the tunnel's
// "config.yml" and the sign-in URL in cloudflared's output. Pure functions over files given by
// path; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cloudflare {

inline constexpr const char* kDashboardHost = "dash.cloudflare.com";
inline constexpr const char* kAccessLoginHost = "login.cloudflareaccess.org";
// The PEM type of the one block in cloudflared's sign-in certificate.
inline constexpr const char* kCertBlockType = "ARGO TUNNEL TOKEN";

// What the sign-in certificate grants, for one setup; kept in memory only.
struct cert {
  std::string zoneID;     // 32 lower-case hex digits
  std::string accountID;  // 32 lower-case hex digits
  std::string apiToken;   // never written or logged
};

// A named tunnel's credentials, the secret in canonical standard base64 of 32 bytes.
struct credentials {
  std::string accountTag;
  std::string tunnelID;
  std::string secret;
};

// The saved named tunnel.
struct savedTunnel {
  std::string hostname;
  std::string tunnelID;
};

// The certificate at `path`, opened without following a link or blocking: a regular file of
// mode exactly 0600 owned by this process's user, at most 16,384 bytes, holding exactly one
// kCertBlockType block of JSON with a zone and account id, an API token and no endpoint. Any
// failure is the plain error "the Cloudflare sign-in certificate is not usable".
base::Result<cert> readCert(const std::string& path);

// Tunnel credentials as cloudflared writes them: 1 to 4,096 bytes of one JSON object of string
// values under the keys AccountTag, TunnelSecret, TunnelID, TunnelName and Endpoint, none
// repeated, nothing but white space after it; a lower-case hex account tag, a non-zero tunnel
// UUID, no endpoint and a secret of strict base64 for exactly 32 bytes. Any failure is the plain
// error "invalid tunnel credentials JSON".
base::Result<credentials> parseCredentials(std::string_view bytes);

// The canonical credentials file: {"AccountTag":…,"TunnelID":…,"TunnelSecret":…}.
std::string canonicalCredentials(const credentials& c);

// Writes `domain_dir` (mode 0700) with "credentials.json" and then "domain.json". `between`,
// when set, runs between the two writes (tests stand a crash there).
base::Error saveDomain(const std::string& domain_dir, const credentials& c, const std::string& hostname,
                       const std::function<void()>& between = nullptr);

// The saved tunnel of `domain_dir`: "domain.json" with a valid host name and tunnel UUID, and
// "credentials.json" that parses and names the same tunnel. Otherwise the coded error
// "cloudflare_no_saved_domain".
base::Result<savedTunnel> loadDomain(const std::string& domain_dir);

// cloudflared's configuration of the named tunnel: the tunnel, its credentials file, the host
// name served from DSM at http://127.0.0.1:<port>, everything else 404. Values quoted as Go's %q.
std::string configYAML(const std::string& tunnel_id, const std::string& credentials_path, const std::string& hostname,
                       int port);

// The sign-in URL of one output line (trimmed): https://<dashboard>/argotunnel whose first
// "callback" is an https URL on the Access login host, neither with user information. The URL
// in its standard form, or "".
std::string loginURLFromOutput(const std::string& line);

}  // namespace cloudflare
