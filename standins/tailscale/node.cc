#include "standins/tailscale/node.h"

#include "standins/kit/files.h"
#include "standins/kit/registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/strings.h"

namespace tailscale_standin {

namespace {

constexpr const char* kLoginPath = "/a/0123456789abcdef";
base::Error Refused(const std::string& code, const std::string& message) { return base::Coded(code, message); }

// Brings a login server to one spelling for comparison: an unset server and the default one both
// become kDefaultLoginServer, and others lose their trailing slashes. Without it, `up` with an
// added slash would look like a move to another server.
std::string Canonical(const std::string& server) {
  if (IsDefaultLoginServer(server)) return kDefaultLoginServer;
  std::string s = server;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The address in `text` as bytes (4 or 16), or nothing when it is not an address.
std::optional<std::string> AddressBytes(const std::string& text) {
  // Comparing bytes rather than text makes different spellings of one IPv6 address equal. The
  // lengths, 4 and 16, keep the two families apart.
  std::array<unsigned char, 16> buf{};
  if (::inet_pton(AF_INET, text.c_str(), buf.data()) == 1) return std::string(buf.begin(), buf.begin() + 4);
  if (::inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) return std::string(buf.begin(), buf.end());
  return std::nullopt;
}

// Makes a serve entry's ID from 8 random bytes, written as 16 hex digits. It aborts when no
// randomness is available rather than hand out a predictable or repeated ID.
std::string RandomID() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    // High half first: the byte 0xa7 gives 10, "a", and then 7, "7".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace

base::Result<Scenario> LoadScenario(const std::string& path) { return standin_kit::LoadScenario<Scenario>(path); }

base::Result<std::unique_ptr<Node>> Node::Start(Scenario scenario, std::string state_path) {
  std::unique_ptr<Node> node(new Node(std::move(scenario), std::move(state_path)));
  base::MutexLock lock(node->mu_);
  auto text = standin_kit::ReadSmallFile(node->state_path_);
  if (text.ok()) {
    if (base::Error err = json::Decode(*text, node->stored_, json::Mode::kLenient)) {
      return base::Errorf("state {}: {}", node->state_path_, err);
    }
  } else if (!base::IsNotExist(text.error())) {
    return text.error();
  }
  node->no_url_ = node->scenario_.NoURL;
  node->certs_ = node->scenario_.Certs;
  node->features_off_.insert(node->scenario_.FeaturesOff.begin(), node->scenario_.FeaturesOff.end());
  if (node->stored_.LoggedIn && !node->stored_.Expired) {
    node->backend_ = node->stored_.MachineAuthorized ? "Running" : "NeedsMachineAuth";
  }
  if (node->certs_) {
    if (base::Error err = node->MakeCertificate()) return err;
  }
  return node;
}

std::string Node::Name() const {
  std::string name = scenario_.DNSName;
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Everything after the first dot of the name: "corvane.tail1234.ts.net" gives "tail1234.ts.net". A
// name without a dot has no suffix.
std::string Node::MagicDNSSuffix() const {
  const std::string name = Name();
  const size_t dot = name.find('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

// Makes the certificate at most once. When the scenario names no authority it succeeds with `tls_`
// unset, and Resolve then finds no route for HTTPS entries.
base::Error Node::MakeCertificate() {
  if (tls_ || scenario_.CACert.empty() || scenario_.CAKey.empty()) return base::OK();
  auto tls = MakeNodeTLS(scenario_.CACert, scenario_.CAKey, Name());
  if (!tls.ok()) return tls.error();
  tls_ = *tls;
  return base::OK();
}

// Must run before `backend_` is read wherever an elapsed Starting should count as Running, since
// nothing else ends that phase by time.
void Node::Refresh() {
  if (backend_ == "Starting" && std::chrono::steady_clock::now() >= running_at_) backend_ = "Running";
}

// Writes the whole stored login. A failure is coded "io", which the control socket answers with
// status 500.
base::Error Node::Save() {
  if (base::Error err = base::ReplaceFile(state_path_, json::Encode(stored_), ".tailscaled.state-")) {
    return base::Coded("io", "save state: " + err.message());
  }
  return base::OK();
}

void Node::StartRunning() {
  if (scenario_.StartingMs > 0) {
    backend_ = "Starting";
    running_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(scenario_.StartingMs);
  } else {
    backend_ = "Running";
  }
}

// Common end of a login by key and of an approved interactive one.
base::Error Node::LoginDone() {
  // An ID left from an earlier login, as after Expire, is used again, so the node returns as the
  // same device and not as a second one.
  if (stored_.NodeID.empty()) stored_.NodeID = standin_kit::NewDeviceID();
  // Enrolling comes before the login flags change. If the registry fails, an interactive login is
  // still pending and can be approved again.
  if (base::Error err = standin_kit::Enrol(scenario_.Registry, stored_.NodeID)) {
    return base::Coded("io", "registry: " + err.message());
  }
  stored_.LoggedIn = true;
  stored_.Expired = false;
  stored_.MachineAuthorized = !scenario_.MachineApproval;
  login_pending_ = false;
  auth_url_.clear();
  if (stored_.MachineAuthorized) {
    StartRunning();
  } else {
    backend_ = "NeedsMachineAuth";
  }
  return Save();
}

// Both simulated refusals return before anything changes, so the node stays logged in. A
// successful logout clears the login and the serve entries but keeps the login server and hostname
// for the next `up`.
base::Error Node::Logout() {
  base::MutexLock lock(mu_);
  if (scenario_.Logout == "refuse") return Refused("refused", "logout: the control server refused the request");
  if (scenario_.Logout == "hang") return Refused("unreachable", "the control server does not answer");
  // A node that never logged in has no ID and so nothing to remove from the registry.
  if (!stored_.NodeID.empty()) {
    if (base::Result<bool> removed = standin_kit::Unenrol(scenario_.Registry, stored_.NodeID); !removed.ok()) {
      return base::Coded("io", "registry: " + removed.error().message());
    }
  }
  // Clearing the ID makes the next login enrol as a new device, unlike a login after Expire.
  stored_.NodeID.clear();
  stored_.LoggedIn = false;
  stored_.Expired = false;
  stored_.MachineAuthorized = false;
  serves_.clear();
  login_pending_ = false;
  auth_url_.clear();
  backend_ = "NeedsLogin";
  return Save();
}

// Picks the URL by precedence: one set by a test, then the scenario's, then one derived from the
// login server. The default server differs from its login host, hence the special case; other
// servers host the login page themselves.
std::string Node::LoginURL() const {
  if (url_override_) return *url_override_;
  if (scenario_.LoginURL) return *scenario_.LoginURL;
  const std::string server = Canonical(stored_.LoginServer);
  if (server == kDefaultLoginServer) return std::string("https://login.tailscale.com") + kLoginPath;
  return server + kLoginPath;
}

// Works out whether the login can be kept, checks the key, and only then changes the stored state.
// It ends in one of three ways: login kept, login by key, or an interactive login left waiting for
// Approve.
base::Error Node::Up(const UpRequest& req) {
  base::MutexLock lock(mu_);
  Refresh();
  // Only a missing login server is refused here. One given as an empty string counts as given and
  // selects the default server.
  if (!req.LoginServer && !IsDefaultLoginServer(stored_.LoginServer)) {
    return Refused(kCodeNonDefault, stored_.LoginServer);
  }
  const std::string server = req.LoginServer.value_or(stored_.LoginServer);
  const bool switching = Canonical(server) != Canonical(stored_.LoginServer);
  // A node logged in to the same server keeps its login; a key given with it is not looked at.
  const bool keeps_login = !switching && stored_.LoggedIn && !stored_.Expired;
  if (!keeps_login && !req.AuthKey.empty()) {
    bool accepted = req.AuthKey.rfind("tskey-", 0) == 0;
    // A key list in the scenario replaces the prefix rule altogether: only exact matches pass, and
    // an empty list rejects every key.
    if (scenario_.AuthKeys) {
      accepted = false;
      for (const std::string& key : *scenario_.AuthKeys) accepted = accepted || key == req.AuthKey;
    }
    // Refused before `stored_` is touched, so a bad key neither ends the present login nor
    // switches servers.
    if (!accepted) return Refused("bad-key", "invalid key: unable to validate API key");
  }
  if (switching) {
    // Another control server: a new node there; the old one stays in the old tailnet.
    stored_.NodeID.clear();
    stored_.LoggedIn = false;
    stored_.MachineAuthorized = false;
    serves_.clear();
  }
  stored_.LoginServer = server;
  // An empty hostname means none was asked for and keeps the stored one.
  if (!req.Hostname.empty()) stored_.Hostname = req.Hostname;
  if (keeps_login) return Save();
  if (!req.AuthKey.empty()) return LoginDone();
  // Up returns without waiting for the user. The client finds the URL in the status, and Approve
  // completes the login.
  login_pending_ = true;
  backend_ = "NeedsLogin";
  auth_url_ = no_url_ ? "" : LoginURL();
  return Save();
}

// Needs a login started by Up. LoginDone clears the pending flag, so approving twice is refused
// the second time.
base::Error Node::Approve() {
  base::MutexLock lock(mu_);
  if (!login_pending_) return Refused("state", "no interactive login in progress");
  return LoginDone();
}

base::Error Node::ApproveMachine() {
  base::MutexLock lock(mu_);
  if (backend_ != "NeedsMachineAuth") return Refused("state", "the machine does not wait for approval");
  stored_.MachineAuthorized = true;
  // Goes straight to Running; StartingMs applies only where LoginDone starts the node.
  backend_ = "Running";
  return Save();
}

void Node::SetLoginURL(const std::string& url) {
  base::MutexLock lock(mu_);
  url_override_ = url;
  no_url_ = false;
  // Also updates a login already in progress, so its next status shows the new URL.
  if (login_pending_) auth_url_ = url;
}

base::Error Node::SetCerts(bool on) {
  base::MutexLock lock(mu_);
  certs_ = on;
  // Certificates may have been off at start, in which case the node certificate is made now.
  // Switching them off leaves an existing one in place for later.
  return on ? MakeCertificate() : base::OK();
}

// Keeps LoggedIn and the node ID and only marks the login expired, so the next Up demands a new
// login even on the same server. Serve entries stay too, but Resolve gives no route until the node
// runs again.
base::Error Node::Expire() {
  base::MutexLock lock(mu_);
  if (!stored_.LoggedIn) return Refused("state", "the node is not logged in");
  stored_.Expired = true;
  backend_ = "NeedsLogin";
  auth_url_.clear();
  login_pending_ = false;
  return Save();
}

std::string Node::QueryFeatureJSON(const std::string& feature) {
  base::MutexLock lock(mu_);
  json::OrderedValue doc = json::OrderedValue::object();
  const bool off = features_off_.count(feature) > 0;
  doc["Complete"] = !off;
  if (off) {
    std::string login = Canonical(stored_.LoginServer);
    if (login == kDefaultLoginServer) login = "https://login.tailscale.com";
    const std::string title = feature == "funnel" ? "Funnel" : "Serve";
    doc["Text"] = title + " is not enabled on your tailnet.\nTo enable, visit:";
    // The node part is the first 12 hex digits of a hash of the node's name, so the URL is the
    // same each time it is asked for.
    doc["URL"] = login + "/f/" + feature + "?node=n" + base::Sha256Hex(Name()).substr(0, 12) + "CNTRL";
    doc["ShouldWait"] = scenario_.FeatureWait;
  }
  return PrettyJSON(doc, ' ', 2);
}

base::Error Node::EnableFeature(const std::string& feature) {
  base::MutexLock lock(mu_);
  // Only names still in the off set can be enabled, so an unknown feature is refused just like one
  // that is already on.
  if (features_off_.erase(feature) == 0) return Refused("state", "the feature " + base::Quote(feature) + " is on");
  return base::OK();
}

// Builds the status from one consistent state under the lock. Addresses, tailnet, certificate
// domains and peers are filled in only while Running.
std::string Node::StatusJSON(bool with_peers) {
  base::MutexLock lock(mu_);
  Refresh();
  const bool running = backend_ == "Running";
  const bool logged_in = stored_.LoggedIn && !stored_.Expired;
  const json::OrderedValue ips = running ? json::ToValue(scenario_.IPs) : json::OrderedValue();
  json::OrderedValue doc = json::OrderedValue::object();
  doc["Version"] = "1.103.0";
  doc["BackendState"] = backend_;
  doc["AuthURL"] = auth_url_;
  doc["TailscaleIPs"] = ips;
  json::OrderedValue self = json::OrderedValue::object();
  self["HostName"] = stored_.Hostname.empty() ? "corvane" : stored_.Hostname;
  // Depends on the login and not on Running, so the name already shows during Starting or while
  // the machine awaits approval.
  self["DNSName"] = logged_in ? scenario_.DNSName : "";
  self["TailscaleIPs"] = ips;
  self["Online"] = running;
  doc["Self"] = self;
  doc["CurrentTailnet"] = nullptr;
  if (running) {
    doc["CurrentTailnet"] = {{"Name", scenario_.Tailnet}, {"MagicDNSSuffix", MagicDNSSuffix()}, {"MagicDNSEnabled", true}};
  }
  doc["CertDomains"] = nullptr;
  if (running && certs_) doc["CertDomains"] = json::OrderedValue::array({Name()});
  doc["Peer"] = nullptr;
  if (with_peers && running && (!scenario_.Peers.empty() || scenario_.PeerCount > 0)) {
    std::vector<ScenarioPeer> all = scenario_.Peers;
    // The first PeerCountOnline made-up peers are online: with a count of 5 and 2 online, device-0
    // and device-1 are. They follow the peers the scenario names.
    for (int i = 0; i < scenario_.PeerCount; ++i) all.push_back({"device-" + std::to_string(i), i < scenario_.PeerCountOnline});
    json::OrderedValue peers = json::OrderedValue::object();
    int n = 0;
    for (const ScenarioPeer& peer : all) {
      // The members a client of 2025 lists for each peer, so that a listing is as large as a
      // real one (about 1 KB a peer).
      const std::string key = base::Sha256Hex(peer.Name);
      // Spreads peers over blocks of 250, so the last part stays between 1 and 250: n = 249 ends
      // in 0.250 and n = 250 in 1.1.
      const std::string ip4 = "100.64." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
      ++n;
      json::OrderedValue p = json::OrderedValue::object();
      p["ID"] = "n" + key.substr(0, 12) + "CNTRL";
      p["PublicKey"] = "nodekey:" + key;
      p["HostName"] = peer.Name;
      p["DNSName"] = peer.Name + "." + MagicDNSSuffix() + ".";
      p["OS"] = "linux";
      p["UserID"] = 1234567890;
      p["TailscaleIPs"] = json::OrderedValue::array({ip4, "fd7a:115c:a1e0::" + key.substr(0, 4) + ":" + key.substr(4, 4)});
      p["AllowedIPs"] = json::OrderedValue::array({ip4 + "/32", "fd7a:115c:a1e0::" + key.substr(0, 4) + ":" + key.substr(4, 4) + "/128"});
      p["Addrs"] = json::OrderedValue::array({"192.0.2." + std::to_string(n % 250 + 1) + ":41641", "[2001:db8::" + key.substr(8, 4) + "]:41641"});
      p["CurAddr"] = "";
      p["Relay"] = "fra";
      p["PeerRelay"] = "";
      p["RxBytes"] = 0;
      p["TxBytes"] = 0;
      p["Created"] = "2025-03-14T09:26:53.589793238Z";
      p["LastWrite"] = "0001-01-01T00:00:00Z";
      p["LastSeen"] = "2026-12-01T08:00:00Z";
      p["LastHandshake"] = "0001-01-01T00:00:00Z";
      p["Online"] = peer.Online;
      p["ExitNode"] = false;
      p["ExitNodeOption"] = false;
      p["Active"] = false;
      p["PeerAPIURL"] = json::OrderedValue::array({"http://" + ip4 + ":41112", "http://[fd7a:115c:a1e0::" + key.substr(0, 4) + "]:41112"});
      p["TaildropTarget"] = 3;
      p["NoFileSharingReason"] = "";
      p["Capabilities"] = json::OrderedValue::array({"HTTPS://tailscale.com/cap/is-admin", "https://tailscale.com/cap/file-sharing", "https://tailscale.com/cap/ssh"});
      p["InNetworkMap"] = true;
      p["InMagicSock"] = true;
      p["InEngine"] = true;
      p["KeyExpiry"] = "2027-06-11T09:26:53Z";
      // The key comes from the peer's name, so it is stable between calls, and two peers with the
      // same name share one entry.
      peers["nodekey:" + key] = p;
    }
    doc["Peer"] = peers;
  }
  doc["User"] = nullptr;
  return PrettyJSON(doc, ' ', 2);
}

// Checks the request's form first, then the node's state, then what the tailnet allows, and last
// whether the port is free. The first failed check decides the code the client sees.
base::Result<std::string> Node::AddServe(const ServeRequest& req) {
  base::MutexLock lock(mu_);
  Refresh();
  const auto local = ParseTarget(req.Target);
  if (!local) return Refused("bad-request", "invalid target " + base::Quote(req.Target));
  if (req.Port < 1 || req.Port > 65535) return Refused("bad-request", "invalid port");
  if (backend_ != "Running") return Refused("state", "serve needs a running node; backend is " + backend_);
  if (req.Funnel && !certs_) {
    return Refused("certs", "Funnel not available; HTTPS must be enabled for your tailnet.");
  }
  if (req.Funnel && req.Port != 443 && req.Port != 8443 && req.Port != 10000) {
    return Refused("port", "funnel only available on ports 443, 8443, and 10000");
  }
  if (req.HTTPS && !certs_) return Refused("certs", "HTTPS is not enabled for your tailnet; use --http=");
  if (req.Funnel && features_off_.count("funnel") > 0) {
    return Refused("feature", "funnel not available; \"funnel\" node attribute not set");
  }
  if (req.HTTPS && features_off_.count("serve") > 0) return Refused("feature", "serve is not enabled on this tailnet");
  // A public port belongs to one entry, whether HTTP, HTTPS or funnel, so Resolve can stop at its
  // first match.
  for (const auto& [id, serve] : serves_) {
    if (serve.Request.Port == req.Port) return Refused("port", "port " + std::to_string(req.Port) + " is already served");
  }
  std::string id = RandomID();
  // Stores the parsed target beside the request, so Resolve needn't parse it for each connection.
  // Entries are not saved and end with the daemon.
  serves_[id] = Serve{req, *local};
  return id;
}

bool Node::RemoveServe(const std::string& id) {
  base::MutexLock lock(mu_);
  return serves_.erase(id) > 0;
}

std::string Node::ServeStatusJSON() {
  base::MutexLock lock(mu_);
  json::OrderedValue doc = json::OrderedValue::object();
  if (!serves_.empty()) {
    json::OrderedValue foreground = json::OrderedValue::object();
    for (const auto& [id, serve] : serves_) {
      const std::string port = std::to_string(serve.Request.Port);
      const std::string host_port = Name() + ":" + port;
      json::OrderedValue entry = json::OrderedValue::object();
      // Indexing creates the nested objects on the way: an HTTPS entry on 8443 becomes TCP,
      // "8443", "HTTPS": true.
      entry["TCP"][port][serve.Request.HTTPS ? "HTTPS" : "HTTP"] = true;
      entry["Web"][host_port]["Handlers"]["/"]["Proxy"] = serve.Request.Target;
      if (serve.Request.Funnel) entry["AllowFunnel"][host_port] = true;
      foreground[id] = entry;
    }
    doc["Foreground"] = foreground;
  }
  // PrettyJSON leaves out the final newline, so it is added here. With no entries the document is
  // an empty object without "Foreground".
  return PrettyJSON(doc, ' ', 2) + "\n";
}

std::optional<Route> Node::Resolve(const std::string& host, int port) {
  base::MutexLock lock(mu_);
  Refresh();
  if (backend_ != "Running") return std::nullopt;
  // Names compare without regard to case. An address matches when its bytes equal those of one of
  // the scenario's IPs.
  bool ours = base::ToLower(host) == base::ToLower(Name());
  if (const auto addr = AddressBytes(host)) {
    for (const std::string& ip : scenario_.IPs) ours = ours || AddressBytes(ip) == addr;
  }
  if (!ours) return std::nullopt;
  for (const auto& [id, serve] : serves_) {
    if (serve.Request.Port != port) continue;
    Route route;
    route.Local = serve.Local;
    if (serve.Request.HTTPS) {
      // An HTTPS entry without a node certificate gets no route, rather than one that would carry
      // the connection without TLS.
      if (!tls_) return std::nullopt;
      route.ServerTLS = tls_;
    }
    return route;
  }
  return std::nullopt;
}

}  // namespace tailscale_standin
