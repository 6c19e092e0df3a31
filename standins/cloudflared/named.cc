/*
 * Runs the login and the account-changing commands of named tunnels, and checks a named run before
 * it starts. Login waits for a file to appear in the home directory and makes the certificate from
 * it; create, route and delete pass through ChangeAccount, which checks that certificate inside
 * the same update that applies the change. What Create leaves in the credentials file and in the
 * account is what CheckNamedRun later compares. In the commands a base::Error becomes a message
 * and status 1 through Fail, while CheckNamedRun hands its error to the caller.
 */
#include "standins/cloudflared/named.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/strings.h"
#include "standins/cloudflared/account.h"
#include "standins/cloudflared/token.h"

namespace cloudflared_standin {

namespace {

constexpr size_t kFileLimit = 1 << 20;
// The pause between two looks at the login files. An approval needs two equal reads, so one such
// pause passes before it is taken.
constexpr int kLoginPollMs = 20;
constexpr std::string_view kTokenLabel = "ARGO TUNNEL TOKEN";

void Print(const std::string& text) { std::fputs(text.c_str(), stderr); }

int Fail(const base::Error& err) {
  Print("Error: " + err.message() + "\n");
  return 1;
}

// The whole file, or nothing when it does not exist; other failures are errors.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY);
  if (!fd.ok()) {
    // An empty optional means no file, which differs from an optional holding an empty string:
    // Login keeps waiting on the first and takes the second as an approval.
    if (base::IsNotExist(fd.error())) return std::optional<std::string>();
    return fd.error();
  }
  auto text = base::ReadLimited(fd->Get(), kFileLimit);
  if (!text.ok()) return base::Errorf("read {}: {}", path, text.error());
  return std::optional<std::string>(std::move(*text));
}

base::Result<std::string> ReadFile(const std::string& path) {
  auto text = ReadIfExists(path);
  if (!text.ok()) return text.error();
  if (!*text) return base::SysError("open " + path, ENOENT);
  return std::move(**text);
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is
// missing. Any failure of lstat, not just a missing file, gives false.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates `path` with exactly `mode` and `data`; an existing file is never touched.
base::Error WriteNew(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes the open fail when the path is taken, and that return comes before the unlink
  // below, so a file that was already there is not removed.
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd.ok()) return fd.error();
  base::Error err;
  // The mode given to open is reduced by the umask; fchmod sets it in full. With 0400 the writes
  // below still work, because the descriptor was opened for writing.
  if (::fchmod(fd->Get(), mode) != 0) err = base::SysError("chmod " + path, errno);
  for (size_t done = 0; !err && done < data.size();) {
    // One write may take only part of the data: after 100 of 300 bytes, done is 100 and the next
    // call starts there. A call interrupted by a signal is repeated.
    const ssize_t n = ::write(fd->Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::SysError("write " + path, errno);
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // A half-written file would make the next attempt fail on O_EXCL and could be read as a whole
  // one, so it is removed.
  if (err) ::unlink(path.c_str());
  return err;
}

base::Result<std::string> AccountPath(const Scenario& scenario) {
  if (!scenario.Account || scenario.Account->empty()) {
    return base::NewError("the scenario names no account (\"account\" in $HOME/scenario.json)");
  }
  return *scenario.Account;
}

std::string Pem(std::string_view label, std::string_view raw) {
  const std::string body = EncodeBase64(raw);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + "\n";
  return out + fmt::format("-----END {}-----\n", label);
}

// The account's login certificate, as the real login leaves it.
std::string GenuineCert(const Account& account) {
  json::OrderedValue token = json::OrderedValue::object();
  token["zoneID"] = account.ZoneId;
  token["accountID"] = account.AccountId;
  token["apiToken"] = account.ApiToken;
  token["endpoint"] = "";
  return Pem(kTokenLabel, json::Dump(token));
}

// The decoded contents of the one token block of a login certificate. Key and certificate
// blocks of old certificates are passed over; any other block is an error.
base::Result<std::string> TokenBlock(std::string_view pem) {
  // Collects the bodies instead of stopping at the first, so that blocks after the token are
  // checked too and a second token is noticed.
  std::vector<std::string> tokens;
  std::optional<std::string> label;  // inside a block
  std::string body;
  size_t line_no = 0;
  while (!pem.empty()) {
    const size_t end = pem.find('\n');
    std::string_view line = pem.substr(0, end);
    pem.remove_prefix(end == std::string_view::npos ? pem.size() : end + 1);
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!label) {
      // Text outside blocks is skipped. The two markers take 11 and 5 characters, 16 together, so
      // a BEGIN CERTIFICATE line of 27 characters gives a label of 11, starting at offset 11.
      if (!line.starts_with("-----BEGIN ") || !line.ends_with("-----") || line.size() < 16) continue;
      label = std::string(line.substr(11, line.size() - 16));
      if (*label != kTokenLabel && *label != "PRIVATE KEY" && *label != "CERTIFICATE") {
        return base::NewError(fmt::format("unknown block type {:?} on line {}", *label, line_no));
      }
      body.clear();
    } else if (line.starts_with("-----END ")) {
      // The end label must repeat the begin label. A BEGIN line inside a block is not special: it
      // is added to the body like other text.
      if (line != "-----END " + *label + "-----") {
        return base::NewError(fmt::format("line {} does not end the {} block", line_no, *label));
      }
      if (*label == kTokenLabel) tokens.push_back(body);
      label.reset();
    } else {
      body += base::TrimSpace(line);
    }
  }
  if (label) return base::NewError(fmt::format("the {} block has no end", *label));
  if (tokens.size() != 1) {
    return base::NewError(fmt::format("{} {} blocks, not one", tokens.size(), kTokenLabel));
  }
  std::optional<std::string> raw = DecodeBase64(tokens[0]);
  if (!raw) return base::NewError(fmt::format("the {} block is not base64", kTokenLabel));
  return std::move(*raw);
}

// Checks that the login certificate at `path` belongs to `account`.
base::Error CheckCert(const std::string& path, const Account& account) {
  const auto bad = [&path](const base::Error& err) {
    return base::Errorf("origin certificate {}: {}", path, err);
  };
  auto text = ReadFile(path);
  if (!text.ok()) return bad(text.error());
  auto raw = TokenBlock(*text);
  if (!raw.ok()) return bad(raw.error());
  auto token = json::Parse(*raw);
  if (!token.ok() || !token->is_object()) return bad(base::NewError("the token is not a JSON object"));
  // A missing key or a value that is not a string reads as an empty string, so it goes through the
  // comparison below and needs no error of its own.
  const auto field = [&token](const char* key) {
    const auto it = token->find(key);
    return it != token->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (field("accountID") != account.AccountId || field("apiToken") != account.ApiToken) {
    return bad(base::NewError("the certificate is not for this account (accountID or apiToken differ)"));
  }
  return base::OK();
}

// The record name `host` gets in the zone: a name outside the zone has the zone appended, as
// Cloudflare does.
std::string NameInZone(const std::string& host, const std::string& zone) {
  // The dot keeps out a name that merely ends in the same letters: in zone example.net,
  // nas.example.net stays, while badexample.net becomes badexample.net.example.net. The comparison
  // is case-sensitive.
  if (host == zone || host.ends_with("." + zone)) return host;
  return host + "." + zone;
}

// Loads the account after checking the certificate against it, then applies `change`.
int ChangeAccount(const Scenario& scenario, const std::string& cert,
                  const std::function<base::Error(Account&)>& change) {
  auto path = AccountPath(scenario);
  if (!path.ok()) return Fail(path.error());
  // The certificate check runs inside the update, so it sees the same account that change goes on
  // to edit. An error from either comes back through UpdateAccount and becomes status 1.
  base::Error err = UpdateAccount(*path, [&](Account& account) {
    if (base::Error bad = CheckCert(cert, account)) return bad;
    return change(account);
  });
  return err ? Fail(err) : 0;
}

}  // namespace

int Login(const std::string& home, const Scenario& scenario) {
  const std::string dir = base::JoinPath(home, ".cloudflared");
  const std::string cert = base::JoinPath(dir, "cert.pem");
  const std::string approved = base::JoinPath(home, "login-approved");
  const std::string refused = base::JoinPath(home, "login-refused");
  // Comes first, so a second login prints no URL, waits for nothing and leaves the file as it is.
  if (Exists(cert)) {
    Print(fmt::format("You have an existing certificate at {} which login would overwrite.\n", cert));
    return 0;
  }
  // Signals are set up before the prompt is printed, so one sent as soon as the prompt shows ends
  // the wait below with a message and status 1.
  if (base::Error err = base::BlockTerminationSignals()) return Fail(err);
  auto signals = base::SignalSubscription::Subscribe();
  if (!signals.ok()) return Fail(signals.error());

  const std::string url =
      "https://dash.cloudflare.com/argotunnel?aud=&callback=https%3A%2F%2Flogin.cloudflareaccess.org%2F" +
      EncodeBase64URL(RandomBytes(32));
  Print(
      fmt::format("Please open the following URL and log in with your Cloudflare account:\n\n{}\n\n"
                  "Leave cloudflared running to download the cert automatically.\n",
                  url));
  // The approval is taken once two polls in a row read the same bytes, so a test writing the
  // file in several steps is never read half-way.
  std::optional<std::string> last;
  for (;;) {
    // Looked at before the approval, so a refusal wins when both files are there.
    if (Exists(refused)) {
      Print("Failed to log in: the login was refused in the browser. No certificate was written.\n");
      return 1;
    }
    auto content = ReadIfExists(approved);
    if (!content.ok()) return Fail(content.error());
    // last starts empty, so the first read of the file cannot match. If the file goes away between
    // polls, last becomes empty again and the two equal reads start over.
    if (*content && last == *content) break;
    last = std::move(*content);
    pollfd pfd{signals->Fd(), POLLIN, 0};
    if (::poll(&pfd, 1, kLoginPollMs) > 0 && signals->Take() != 0) {
      Print("Login interrupted. No certificate was written.\n");
      return 1;
    }
  }

  // The loop is left this way only with a value in last. An empty approval asks for the genuine
  // certificate; other bytes are stored as they are, which lets a test plant a broken certificate.
  std::string pem = *last;
  if (pem.empty()) {
    auto path = AccountPath(scenario);
    if (!path.ok()) return Fail(path.error());
    auto account = LoadAccount(*path);
    if (!account.ok()) return Fail(account.error());
    pem = GenuineCert(*account);
  }
  // The first write of a login: a refusal or a signal above leaves not even the directory behind.
  if (base::Error err = base::MakePrivateDir(dir)) return Fail(err);
  // WriteNew refuses to replace a certificate that appeared during the wait. The approval is
  // removed only after this succeeded, so a failed write leaves it in place.
  if (base::Error err = WriteNew(cert, pem, 0600))
    return Fail(base::Errorf("write the certificate: {}", err));
  ::unlink(approved.c_str());
  Print(
      fmt::format("You have successfully logged in.\nIf you wish to copy your credentials to a server, "
                  "they have been saved to:\n{}\n",
                  cert));
  return 0;
}

int Create(const Scenario& scenario, const std::string& cert, const std::string& credentials_file,
           const std::string& name) {
  AccountTunnel created;
  const int status = ChangeAccount(scenario, cert, [&](Account& account) {
    // The checks come before the first write, so a create refused by them leaves neither a
    // credentials file nor a tunnel.
    if (account.Script.CreateFails) return base::NewError("failed to create tunnel: scripted failure");
    if (name.empty()) return base::NewError("a tunnel needs a name");
    for (const AccountTunnel& t : account.Tunnels) {
      if (t.Name == name) return base::NewError("failed to create tunnel: tunnel with name already exists");
    }
    if (credentials_file.ends_with(".pem")) {
      return base::NewError("the credentials file must not be a .pem file: " + credentials_file);
    }
    if (Exists(credentials_file)) {
      return base::NewError(fmt::format("{} already exists; it is never overwritten", credentials_file));
    }
    // 32 random bytes become 44 base64 characters. This id and secret go into the account even
    // when the file below gets other text.
    created = {NewUUID(), name, EncodeBase64(RandomBytes(32))};
    json::OrderedValue genuine = json::OrderedValue::object();
    genuine["AccountTag"] = account.AccountId;
    genuine["TunnelSecret"] = created.Secret;
    genuine["TunnelID"] = created.Id;
    genuine["Endpoint"] = "";
    // Scripted credentials replace the text byte for byte, so they need not be JSON or match the
    // tunnel.
    const std::string text = account.Script.Credentials.value_or(json::Dump(genuine));
    if (base::Error err = WriteNew(credentials_file, text, 0400)) {
      return base::Errorf("write the tunnel credentials: {}", err);
    }
    account.Tunnels.push_back(created);
    return base::OK();
  });
  if (status != 0) return status;
  Print(
      fmt::format("Tunnel credentials written to {}. cloudflared chose this file based on where your origin "
                  "certificate was found. Keep this file secret. To revoke these credentials, delete the "
                  "tunnel.\n\nCreated tunnel {} with id {}\n",
                  credentials_file, name, created.Id));
  return 0;
}

int RouteDns(const Scenario& scenario, const std::string& cert, const std::string& tunnel_id,
             const std::string& host) {
  std::string added;
  const int status = ChangeAccount(scenario, cert, [&](Account& account) {
    if (account.Script.RouteFails) return base::NewError("failed to add route: scripted failure");
    if (account.FindTunnel(tunnel_id) == nullptr) {
      return base::NewError(fmt::format("failed to add route: tunnel {} not found", tunnel_id));
    }
    if (host.empty()) return base::NewError("failed to add route: no host name");
    // The zone is added before the lookup, so a short name meets its full record: in zone
    // example.net, the host used collides with used.example.net.
    added = NameInZone(host, account.ZoneName);
    if (account.FindRecord(added) != nullptr) {
      return base::NewError(
          "failed to add route: code: 1003, reason: An A, AAAA, or CNAME record with that host already "
          "exists.");
    }
    account.Records.push_back({base::RandomHex(16), added, "CNAME", tunnel_id + ".cfargotunnel.com"});
    return base::OK();
  });
  if (status != 0) return status;
  Print(fmt::format("Added CNAME {} which will route to this tunnel tunnelID={}\n", added, tunnel_id));
  return 0;
}

int Delete(const Scenario& scenario, const std::string& cert, const std::string& tunnel_id) {
  const int status = ChangeAccount(scenario, cert, [&](Account& account) {
    const auto it = std::find_if(account.Tunnels.begin(), account.Tunnels.end(),
                                 [&](const AccountTunnel& t) { return t.Id == tunnel_id; });
    if (it == account.Tunnels.end()) return base::NewError(fmt::format("tunnel {} not found", tunnel_id));
    // Only the tunnel entry goes; DNS records that point at it stay in the account.
    account.Tunnels.erase(it);
    return base::OK();
  });
  if (status == 0) Print(fmt::format("Deleted tunnel {}\n", tunnel_id));
  return status;
}

base::Result<NamedConfig> CheckNamedRun(const Scenario& scenario, const std::string& config_path,
                                        const std::string& credentials_file, const std::string& tunnel_id) {
  // The tunnel id has to agree on the command line, in the configuration and in the credentials,
  // and these are compared before the account is loaded. Errors up to there are made without a
  // code, unlike the two at the end.
  auto text = ReadFile(config_path);
  if (!text.ok()) return base::Errorf("configuration {}: {}", config_path, text.error());
  auto config = ParseNamedConfig(*text);
  if (!config.ok()) return base::Errorf("configuration {}: {}", config_path, config.error());
  if (config->tunnel != tunnel_id) {
    return base::NewError(fmt::format("the configuration is for tunnel {}, not {}",
                                      base::Quote(config->tunnel), base::Quote(tunnel_id)));
  }
  if (config->credentials_file != credentials_file) {
    return base::NewError(fmt::format("the configuration names the credentials file {}, not {}",
                                      base::Quote(config->credentials_file), base::Quote(credentials_file)));
  }

  auto creds_text = ReadFile(credentials_file);
  if (!creds_text.ok()) return base::Errorf("tunnel credentials: {}", creds_text.error());
  auto creds = json::Parse(*creds_text);
  if (!creds.ok() || !creds->is_object()) {
    return base::NewError("tunnel credentials " + credentials_file + ": not a JSON object");
  }
  const auto field = [&creds](const char* key) {
    const auto it = creds->find(key);
    return it != creds->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (field("TunnelID") != tunnel_id) {
    return base::NewError(fmt::format("the credentials are for tunnel {}, not {}",
                                      base::Quote(field("TunnelID")), base::Quote(tunnel_id)));
  }
  if (!scenario.Account) return config;
  auto account = LoadAccount(*scenario.Account);
  if (!account.ok()) return account.error();
  const AccountTunnel* tunnel = account->FindTunnel(tunnel_id);
  if (tunnel == nullptr) {
    // The code of this error and the next is the edge's refusal; main prints it in a second line
    // after the message.
    return base::Coded("Tunnel not found", "tunnel " + tunnel_id + " does not exist in the account");
  }
  if (field("TunnelSecret") != tunnel->Secret || field("AccountTag") != account->AccountId) {
    return base::Coded("Invalid tunnel secret", "the credentials do not match tunnel " + tunnel_id +
                                           " (TunnelSecret or AccountTag)");
  }
  return config;
}

}  // namespace cloudflared_standin
