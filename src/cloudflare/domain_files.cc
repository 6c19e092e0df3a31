/*
 * Reads, checks and writes the files and texts of a named tunnel. readCert takes the sign-in
 * certificate from PEM to JSON to a cert. parseCredentials accepts a narrow form of JSON through a
 * streaming reader, and canonicalCredentials writes it back in one fixed form. saveDomain and
 * loadDomain depend on a shared order of two files, with the tunnel id linking them.
 * loginURLFromOutput picks the sign-in URL out of a line of program output by comparing its parsed
 * parts.
 */
#include "cloudflare/domain_files.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <re2/re2.h>
#include <set>
#include <vector>

#include "base/base64.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/strings.h"
#include "cloudflare/tunnel.h"
#include "connector/private_file.h"
#include "connector/unix_post.h"

namespace cloudflare {

using base::Error;
using base::Result;
using Json = nlohmann::json;

namespace {

// Compared with the size from fstat and applied again as the limit of the read.
constexpr size_t kCertLimit = 16384;
constexpr size_t kCredentialsLimit = 4096;
constexpr size_t kTunnelNameLimit = 256;

// Compiled once, on first use. Upper-case digits do not match.
const re2::RE2& hex32() {
  static const re2::RE2 p("^[0-9a-f]{32}$");
  return p;
}

// Accepts both letter cases, unlike the pattern for account and zone ids.
const re2::RE2& uuidPattern() {
  static const re2::RE2 p(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  return p;
}

// Gives nothing both at the end of the input and at a broken block; pemBlocks tells the two apart
// by OpenSSL's error queue. The three buffers belong to the caller of PEM_read_bio, so the content
// is copied before they are freed.
std::optional<std::string> readBlock(BIO* bio, std::string* type) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) return std::nullopt;
  *type = name;
  std::string content(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return content;
}

// Every PEM block of `text` with its type; nothing when a block is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> pemBlocks(const std::string& text) {
  struct Free {
    void operator()(BIO* b) const { BIO_free(b); }
  };
  // The BIO reads the string's own memory without a copy, so text must outlive it.
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> blocks;
  // The queue belongs to the thread and may hold errors of earlier OpenSSL calls, which must not
  // be mistaken for the end of this input.
  ERR_clear_error();
  for (;;) {
    std::string type;
    std::optional<std::string> content = readBlock(bio.get(), &type);
    if (!content) break;
    blocks.emplace_back(std::move(type), std::move(*content));
  }
  // The loop ends at the end of the input ("no start line") or at a broken block.
  const unsigned long err = ERR_peek_last_error();
  // Reaching the end of the input leaves an error too; clearing it keeps it from later OpenSSL
  // calls on this thread.
  ERR_clear_error();
  // Text with no block at all ends the same way and gives an empty list, which readCert refuses by
  // its count.
  if (ERR_GET_LIB(err) != ERR_LIB_PEM || ERR_GET_REASON(err) != PEM_R_NO_START_LINE) return std::nullopt;
  return blocks;
}

// An empty string counts as present; callers that need content check for it themselves.
std::optional<std::string> stringMember(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Sees the credentials token by token: one flat object of string values, each allowed key at
// most once.
class credentialsReader : public nlohmann::json_sax<Json> {
 public:
  // Filled when a value arrives, not when its key does.
  std::map<std::string, std::string> fields;

  // Returning false stops the parse, so numbers, booleans, nulls and arrays are refused wherever
  // they stand.
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool start_object(std::size_t) override {
    // A second opening brace can only be a nested object.
    if (opened_) return false;
    opened_ = true;
    return true;
  }
  bool end_object() override {
    closed_ = true;
    return key_.empty();
  }
  bool key(string_t& key) override {
    static const std::set<std::string> kAllowed = {"AccountTag", "TunnelSecret", "TunnelID", "TunnelName", "Endpoint"};
    // A key seen before is already in fields, so its repetition is refused. Parsing into a Json
    // document would silently keep one of the two values.
    if (!kAllowed.count(key) || fields.count(key)) return false;
    key_ = key;
    return true;
  }
  bool string(string_t& value) override {
    // key_ is set between a member's key and its value. No allowed key is empty, so an empty key_
    // means that no member is open.
    if (key_.empty()) return false;  // a bare string, not a member
    fields[key_] = value;
    key_.clear();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool complete() const { return opened_ && closed_; }

 private:
  bool opened_ = false;
  bool closed_ = false;
  std::string key_;
};

}  // namespace

// Opens the file once and runs its checks on that descriptor, so the file examined is the file
// read, even if the path is replaced meanwhile.
Result<cert> readCert(const std::string& path) {
  const Error unusable = base::NewError("the Cloudflare sign-in certificate is not usable");
  Result<base::UniqueFd> fd = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.ok()) return unusable;
  struct stat st {};
  // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits, so 04600 is refused
  // like 0644, and so is the stricter 0400.
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 ||
      st.st_size > static_cast<off_t>(kCertLimit) || st.st_uid != ::geteuid()) {
    return unusable;
  }
  // Limited again because the file can grow after fstat.
  Result<std::string> text = base::ReadLimited(fd->Get(), kCertLimit);
  if (!text.ok()) return unusable;
  const auto blocks = pemBlocks(*text);
  if (!blocks || blocks->size() != 1 || blocks->front().first != kCertBlockType) return unusable;
  const Json doc = Json::parse(blocks->front().second, nullptr, false);
  if (!doc.is_object()) return unusable;
  cert c;
  const auto zone = stringMember(doc, "zoneID"), account = stringMember(doc, "accountID"),
             token = stringMember(doc, "apiToken");
  if (!zone || !account || !token) return unusable;
  // The member may be missing or empty; any other value is refused.
  if (doc.contains("endpoint") && (!doc["endpoint"].is_string() || !doc["endpoint"].get<std::string>().empty())) {
    return unusable;
  }
  // The zone id becomes part of a request path, where 32 hex digits need no escaping.
  if (!re2::RE2::FullMatch(*zone, hex32()) || !re2::RE2::FullMatch(*account, hex32()) || token->empty()) {
    return unusable;
  }
  c.zoneID = *zone;
  c.accountID = *account;
  c.apiToken = *token;
  return c;
}

Result<credentials> parseCredentials(std::string_view bytes) {
  const Error invalid = base::NewError("invalid tunnel credentials JSON");
  if (bytes.empty() || bytes.size() > kCredentialsLimit) return invalid;
  credentialsReader reader;
  // The last argument makes the parser refuse anything but white space after the object.
  if (!Json::sax_parse(bytes, &reader, nlohmann::detail::input_format_t::json, true) || !reader.complete()) {
    return invalid;
  }
  auto& f = reader.fields;
  credentials c;
  // Looking up a missing key adds an empty string. A missing account, tunnel id or secret then
  // fails its check below, while a missing name or endpoint passes.
  c.accountTag = f["AccountTag"];
  c.tunnelID = f["TunnelID"];
  if (!re2::RE2::FullMatch(c.accountTag, hex32()) || !re2::RE2::FullMatch(c.tunnelID, uuidPattern()) ||
      c.tunnelID == "00000000-0000-0000-0000-000000000000" || !f["Endpoint"].empty() ||
      f["TunnelName"].size() > kTunnelNameLimit) {
    return invalid;
  }
  const std::optional<std::string> secret = base::DecodeBase64Strict(f["TunnelSecret"]);
  if (!secret || secret->size() != 32) return invalid;
  // Encoded again from the 32 decoded bytes, so the stored form does not depend on the input's
  // spelling.
  c.secret = base::EncodeBase64(*secret);
  return c;
}

std::string canonicalCredentials(const credentials& c) {
  // This type keeps the order of insertion, so equal credentials give the same bytes.
  nlohmann::ordered_json doc;
  doc["AccountTag"] = c.accountTag;
  doc["TunnelID"] = c.tunnelID;
  doc["TunnelSecret"] = c.secret;
  return doc.dump();
}

// "domain.json" comes last because loadDomain starts from it: until it is written, new credentials
// alone do not make a saved domain.
Error saveDomain(const std::string& domain_dir, const credentials& c, const std::string& hostname,
                 const std::function<void()>& between) {
  if (Error err = base::MakePrivateDir(domain_dir)) return err;
  if (Error err = connector::WritePrivate(base::JoinPath(domain_dir, "credentials.json"), canonicalCredentials(c))) {
    return err;
  }
  if (between) between();
  nlohmann::ordered_json domain;
  domain["hostname"] = hostname;
  domain["tunnelId"] = c.tunnelID;
  return connector::WritePrivate(base::JoinPath(domain_dir, "domain.json"), domain.dump());
}

// A missing file, bad JSON and a mismatch all give the same error, so callers cannot tell them
// apart.
Result<savedTunnel> loadDomain(const std::string& domain_dir) {
  const Error none = Coded("cloudflare_no_saved_domain");
  Result<std::string> data = connector::ReadPrivate(base::JoinPath(domain_dir, "domain.json"));
  if (!data.ok()) return none;
  const Json doc = Json::parse(*data, nullptr, false);
  if (!doc.is_object()) return none;
  const auto host = stringMember(doc, "hostname"), id = stringMember(doc, "tunnelId");
  if (!host || !id || !validHostname(*host) || !re2::RE2::FullMatch(*id, uuidPattern())) return none;
  // The credentials must be those of the same tunnel: a setup cut short between the two writes
  // leaves a new tunnel's credentials beside the old domain.
  Result<std::string> creds = connector::ReadPrivate(base::JoinPath(domain_dir, "credentials.json"));
  if (!creds.ok()) return none;
  Result<credentials> parsed = parseCredentials(*creds);
  // The ids are compared as text, letter case included. saveDomain writes both from one string, so
  // a finished save matches.
  if (!parsed.ok() || parsed->tunnelID != *id) return none;
  return savedTunnel{*host, *id};
}

std::string configYAML(const std::string& tunnel_id, const std::string& credentials_path, const std::string& hostname,
                       int port) {
  // cloudflared takes the first ingress rule that matches, so the rule without a host name must
  // stay last. Quoting keeps a quote or a line break in a value from ending it early.
  return "tunnel: " + base::Quote(tunnel_id) + "\n" +                //
         "credentials-file: " + base::Quote(credentials_path) + "\n" +  //
         "ingress:\n" +                                              //
         "  - hostname: " + base::Quote(hostname) + "\n" +            //
         "    service: " + base::Quote("http://127.0.0.1:" + std::to_string(port)) + "\n" +
         "  - service: http_status:404\n";
}

namespace {

struct urlParts {
  // Parts as libcurl splits them, still percent-encoded; full is the URL put together again.
  std::string scheme, host, path, query, full;
  bool user = false;
  // Set when the URL names a port, even the default one of its scheme.
  bool port = false;
};

std::optional<urlParts> parseURL(const std::string& text) {
  connector::InitCurl();
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, Free> u(curl_url());
  // No flag asks for a guessed scheme, so plain words such as "hello" are not taken for a host.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto part = [&u](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    // A part that is absent is an error here and becomes nothing. The text belongs to libcurl's
    // allocator, hence the copy and curl_free.
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK) return std::nullopt;
    std::string s = value;
    curl_free(value);
    return s;
  };
  urlParts p;
  p.scheme = part(CURLUPART_SCHEME).value_or("");
  p.host = part(CURLUPART_HOST).value_or("");
  p.path = part(CURLUPART_PATH).value_or("");
  p.query = part(CURLUPART_QUERY).value_or("");
  p.full = part(CURLUPART_URL).value_or("");
  p.user = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value() ||
           part(CURLUPART_OPTIONS).has_value();
  p.port = part(CURLUPART_PORT).has_value();
  return p;
}

}  // namespace

std::string loginURLFromOutput(const std::string& line) {
  const std::string text = base::TrimSpace(line);
  // White space inside the trimmed line means a sentence, not a bare URL.
  if (text.empty() || text.find_first_of(" \t") != std::string::npos) return "";
  const std::optional<urlParts> login = parseURL(text);
  // The host is compared as a whole, so "dash.cloudflare.com.evil.net" fails although it begins
  // with the right name.
  if (!login || login->scheme != "https" || login->host != kDashboardHost || login->user || login->port ||
      login->path != "/argotunnel") {
    return "";
  }
  std::vector<std::pair<std::string, std::string>> query;
  if (!base::ParseQuery(login->query, query)) return "";
  for (const auto& field : query) {
    // Other fields are skipped. The first callback decides, since both ways out below it return,
    // and a good one later in the query cannot make up for it.
    if (field.first != "callback") continue;
    const std::optional<urlParts> callback = parseURL(field.second);
    if (!callback || callback->scheme != "https" || callback->host != kAccessLoginHost || callback->user ||
        callback->port) {
      return "";
    }
    return login->full;
  }
  return "";
}

}  // namespace cloudflare
