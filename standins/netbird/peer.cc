/*
 * Keeps the state of one simulated peer: a login stored in the config file, a status held in
 * memory and a numbered interactive login, guarded by one mutex. Start loads or creates the config
 * and begins connecting again if the peer was logged in. Up logs in at once with a key, answers
 * that the peer is already logged in, or opens an interactive login whose id is then passed to
 * Login; Complete and Deny settle it. No timer runs: Connecting turns into Connected when
 * StatusJSON, Up or IsSelf calls Refresh after the deadline. The helpers at the top decide what a
 * release accepts and what a key must look like.
 */
#include "standins/netbird/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/strings.h"
#include "standins/kit/files.h"
#include "standins/kit/registry.h"

namespace netbird_standin {

namespace {

// 8-4-4-4-12 hexadecimal digits, letters in upper case.
bool IsUpperUUID(const std::string& key) {
  if (key.size() != 36) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    // Counted from 0, each group is followed by its hyphen: 8, then 8+1+4 = 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// Whether release `version` is `since` or later; an unreadable version is not.
bool AtLeast(const std::string& version, const std::array<int, 3>& since) {
  std::array<int, 3> have{};
  // All three numbers must be there, so "0.74" is unreadable; text after the third, as in
  // "0.74.7-rc1", is ignored.
  if (std::sscanf(version.c_str(), "%d.%d.%d", &have[0], &have[1], &have[2]) != 3) return false;
  // Arrays compare element by element from the left: 0.78.0 passes 0.74.7 because 78 > 74 decides
  // before the last number is looked at.
  return have >= since;
}

}  // namespace

bool Accepts(const std::string& version, const std::string& flag) {
  static const std::map<std::string, std::array<int, 3>> kSince = {
      {"--disable-networks", {0, 69, 0}}, {"--disable-ipv6", {0, 71, 0}}, {"--allow-remote-jobs", {0, 78, 0}}};
  const auto since = kSince.find(flag);
  // A flag outside the table counts as known to every release, even an unreadable one; a listed
  // flag needs a readable version.
  return since == kSince.end() || AtLeast(version, since->second);
}

bool ProxyOnLoopback(const std::string& version) { return AtLeast(version, {0, 74, 7}); }

std::string UnknownFlag(const std::string& flag, const std::string& command) {
  // The last word of the command: "service run" gives "run". Without a space rfind returns npos,
  // and npos + 1 wraps to 0, so "up" stays whole.
  const std::string name = command.substr(command.rfind(' ') + 1);
  return "Error: unknown flag: " + flag + "\nUsage:\n  netbird " + command + " [flags]\n\nFlags:\n  -h, --help   help for " +
         name + "\n\n";
}

base::Result<Scenario> LoadScenario(const std::string& path) { return standin_kit::LoadScenario<Scenario>(path); }

base::Result<std::unique_ptr<Peer>> Peer::Start(Scenario scenario, std::string config_path) {
  std::unique_ptr<Peer> peer(new Peer(std::move(scenario), std::move(config_path)));
  // No other thread has the peer yet, but Save and the guarded fields require the lock. Declared
  // after `peer`, it is released before an early return destroys the mutex with the peer.
  base::MutexLock lock(peer->mu_);
  peer->login_url_ = peer->scenario_.LoginURL;
  peer->code_phrase_ = peer->scenario_.CodePhrase;
  auto text = standin_kit::ReadSmallFile(peer->config_path_);
  if (!text.ok()) {
    // Only a missing file means a first start. Any other read error ends Start, so a config that
    // exists but can't be read is not replaced by an empty one.
    if (!base::IsNotExist(text.error())) return text.error();
    if (base::Error err = peer->Save()) return err;
  } else if (base::Error err = json::Decode(*text, peer->stored_, json::Mode::kLenient)) {
    return base::Errorf("config {}: {}", peer->config_path_, err);
  }
  if (peer->stored_.LoggedIn) {
    // A restart restores the peer.
    peer->status_ = Status::kConnecting;
    peer->connected_at_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(peer->scenario_.ConnectingMs);
  }
  return peer;
}

void Peer::Refresh() {
  // Only Connecting moves on, so a deadline left over from an earlier login can't undo a later
  // LoginFailed or SessionExpired. With ConnectingMs at 0 the first call already connects.
  if (status_ == Status::kConnecting && std::chrono::steady_clock::now() >= connected_at_) {
    status_ = Status::kConnected;
  }
}

base::Error Peer::Save() {
  if (base::Error err = base::ReplaceFile(config_path_, json::Encode(stored_), ".netbird-config-")) {
    return base::Coded("io", "save config: " + err.message());
  }
  return base::OK();
}

base::Error Peer::LogIn() {
  // An id that is still stored is enrolled again, so a peer whose session expired returns as the
  // same device; callers clear the id first when they want a new one.
  if (stored_.PeerID.empty()) stored_.PeerID = standin_kit::NewDeviceID();
  // Enrolment comes before the login is marked, so a registry error does not turn a logged-out
  // peer into a logged-in one.
  if (base::Error err = standin_kit::Enrol(scenario_.Registry, stored_.PeerID)) {
    return base::Coded("io", "registry: " + err.message());
  }
  stored_.LoggedIn = true;
  status_ = Status::kConnecting;
  connected_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(scenario_.ConnectingMs);
  return Save();
}

bool Peer::KeyAccepted(const std::string& key) const {
  // Without a list the form of the key decides. Once there is a list only exact matches count, so
  // an empty list refuses every key.
  if (!scenario_.SetupKeys) return IsUpperUUID(key);
  for (const std::string& accepted : *scenario_.SetupKeys) {
    if (key == accepted) return true;
  }
  return false;
}

base::Result<UpReply> Peer::Up(const UpRequest& req) {
  base::MutexLock lock(mu_);
  Refresh();
  if (req.SetupKey) {
    // Checked before anything changes: a refused key leaves the stored login, the status and a
    // pending interactive login as they were. An accepted key logs in again even if the peer is
    // logged in already.
    if (!KeyAccepted(*req.SetupKey)) return base::Coded(kCodeBadKey, "invalid setup key");
    // A login with a key ends any interactive one in progress.
    login_ = Interactive{login_.ID + 1, LoginState{"ended", {}}};
    // The id belongs to one management server. A different URL drops it, so that LogIn makes a new
    // one; the same URL keeps it.
    if (stored_.ManagementURL != req.ManagementURL) stored_.PeerID.clear();
    stored_.ManagementURL = req.ManagementURL;
    stored_.Hostname = req.Hostname;
    if (base::Error err = LogIn()) return err;
    return UpReply{"connected", 0, "", false};
  }
  // Only the URL is compared: a new host name alone changes nothing, and a peer that is still
  // connecting counts as "already" too.
  if (stored_.LoggedIn && stored_.ManagementURL == req.ManagementURL) return UpReply{"already", 0, "", false};
  if (stored_.LoggedIn) {
    // Another management server: a new peer there; the old one stays listed in its network.
    stored_.PeerID.clear();
    stored_.LoggedIn = false;
    status_ = Status::kNeedsLogin;
  }
  // Stored before the user has finished, because Complete gets no request and LogIn works from
  // what is stored here.
  stored_.ManagementURL = req.ManagementURL;
  stored_.Hostname = req.Hostname;
  if (base::Error err = Save()) return err;
  // The higher id replaces a login still pending: if 1 was waiting and this opens 2, Login(1)
  // answers "ended" from now on.
  login_ = Interactive{login_.ID + 1, LoginState{"pending", {}}};
  return UpReply{"login", login_.ID, login_url_, code_phrase_};
}

LoginState Peer::Login(uint64_t id) {
  base::MutexLock lock(mu_);
  // Id 0 is tested on its own, since login_.ID is also 0 before the first login and would match.
  if (id == 0 || id != login_.ID) return LoginState{"ended", {}};
  return login_.State;
}

base::Error Peer::Complete() {
  base::MutexLock lock(mu_);
  if (login_.State.State != "pending") return base::Coded("state", "no interactive login in progress");
  // LogIn runs under the same lock, so Login can't report "completed" before LogIn has returned.
  login_.State.State = "completed";
  return LogIn();
}

base::Error Peer::Deny(std::vector<std::string> lines) {
  base::MutexLock lock(mu_);
  if (login_.State.State != "pending") return base::Coded("state", "no interactive login in progress");
  if (lines.empty()) lines.push_back(kDefaultDenial);
  login_.State = LoginState{"denied", std::move(lines)};
  // The stored login needs no change: Up clears LoggedIn before it opens a pending login, and a
  // key login ends the pending one.
  status_ = Status::kLoginFailed;
  return base::OK();
}

base::Error Peer::Deregister() {
  base::MutexLock lock(mu_);
  // Both refusals return before the registry or the stored login is touched. "hang" does not wait
  // here, which would hold the lock against the other calls.
  if (scenario_.Deregister == "refuse") return base::Coded("refused", "rpc error: code = PermissionDenied desc = peer removal denied");
  if (scenario_.Deregister == "hang") return base::Coded("unreachable", "context deadline exceeded");
  // A peer that never enrolled has nothing to remove, but is still reset and saved below.
  if (!stored_.PeerID.empty()) {
    if (base::Result<bool> removed = standin_kit::Unenrol(scenario_.Registry, stored_.PeerID); !removed.ok()) {
      return base::Coded("io", "registry: " + removed.error().message());
    }
  }
  stored_.PeerID.clear();
  stored_.LoggedIn = false;
  status_ = Status::kNeedsLogin;
  login_ = Interactive{login_.ID + 1, LoginState{"ended", {}}};
  return Save();
}

base::Error Peer::Expire() {
  base::MutexLock lock(mu_);
  if (!stored_.LoggedIn) return base::Coded("state", "the peer is not logged in");
  // PeerID stays, unlike in Deregister, so the next login to the same server finds the same
  // registry entry.
  stored_.LoggedIn = false;
  status_ = Status::kSessionExpired;
  return Save();
}

void Peer::SetLoginURL(std::string url, bool code_phrase) {
  base::MutexLock lock(mu_);
  // Up copies the URL into its reply, so a login already shown keeps the old one. The change is
  // not saved: a restart goes back to the scenario's URL.
  login_url_ = std::move(url);
  code_phrase_ = code_phrase;
}

std::string Peer::StatusJSON() {
  base::MutexLock lock(mu_);
  Refresh();
  // Indexed by the value of Status, so the order must follow the enum.
  static constexpr const char* kNames[] = {"NeedsLogin", "Connecting", "Connected", "LoginFailed",
                                           "SessionExpired"};
  const bool connected = status_ == Status::kConnected;
  // The address is shown while still connecting, whereas the peer counts and the management and
  // signal links wait for Connected.
  const bool up = connected || status_ == Status::kConnecting;
  const int peers = connected ? scenario_.PeersConnected : 0;
  json::OrderedValue doc = json::OrderedValue::object();
  json::OrderedValue details = json::OrderedValue::array();
  for (int i = 0; connected && i < scenario_.PeerCount; ++i) {
    // A peer as the client lists it, about 600 bytes.
    const std::string n = std::to_string(i);
    const std::string ip = "100.90." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    json::OrderedValue d = json::OrderedValue::object();
    d["fqdn"] = "device-" + n + ".netbird.cloud";
    d["netbirdIp"] = ip;
    // 43 characters and "=" give the 44 of a WireGuard key in base64; hashing the number keeps
    // each peer's key the same from call to call.
    d["publicKey"] = base::Sha256Hex("peer " + n).substr(0, 43) + "=";
    d["status"] = i < peers ? "Connected" : "Idle";
    d["statusSince"] = "2026-12-01T08:00:00.000000000Z";
    d["connectionType"] = i < peers ? "P2P" : "-";
    d["iceCandidateEndpoint"] = {{"local", "192.0.2." + std::to_string(i % 250 + 1) + ":51820"}, {"remote", "198.51.100.7:51820"}};
    d["iceCandidateType"] = {{"local", "host"}, {"remote", "srflx"}};
    d["relayAddress"] = "rels://streamline-de-fra1-0.relay.netbird.io:443";
    d["lastWireguardHandshake"] = "2026-12-01T08:00:00Z";
    d["transferReceived"] = 0;
    d["transferSent"] = 0;
    d["latency"] = 0;
    d["quantumResistance"] = false;
    d["networks"] = json::OrderedValue::array();
    details.push_back(d);
  }
  // The total never falls below the connected count: the default scenario, with PeersConnected 1
  // and PeerCount 0, gives total 1 and empty details.
  doc["peers"] = {{"total", std::max(peers, scenario_.PeerCount)}, {"connected", peers}, {"details", details}};
  doc["cliVersion"] = scenario_.Version;
  doc["daemonVersion"] = scenario_.Version;
  doc["daemonStatus"] = kNames[static_cast<int>(status_)];
  doc["management"] = {{"url", stored_.ManagementURL},
                       {"connected", connected && scenario_.ManagementConnected},
                       {"error", ""}};
  doc["signal"] = {{"url", ""}, {"connected", connected && scenario_.SignalConnected}, {"error", ""}};
  doc["netbirdIp"] = up ? scenario_.IP : "";
  doc["fqdn"] = stored_.LoggedIn ? scenario_.FQDN : "";
  doc["profileName"] = "default";
  return json::Dump(doc);
}

bool Peer::IsSelf(const std::string& host) {
  base::MutexLock lock(mu_);
  Refresh();
  if (status_ != Status::kConnected) return false;
  if (base::ToLower(host) == base::ToLower(scenario_.FQDN)) return true;
  const std::string ip = scenario_.IP.substr(0, scenario_.IP.find('/'));
  std::array<unsigned char, 4> want{}, got{};
  return ::inet_pton(AF_INET, ip.c_str(), want.data()) == 1 &&
         ::inet_pton(AF_INET, host.c_str(), got.data()) == 1 && want == got;
}

}  // namespace netbird_standin
