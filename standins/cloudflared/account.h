// The Cloudflare account shared by the `cloudflared` stand-in and the Cloudflare API stand-in:
// one JSON file holding the account's ids, its tunnels, its DNS records, the API requests
// received and the faults a test scripts. Both programs (and tests) change it by
// read-modify-write under an exclusive flock on "<file>.lock" beside it, and replace it by a
// rename, so a reader never sees half a file and no change is lost. Safe from any thread or
// process; one Update at a time per file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace cloudflared_standin {

namespace json = base::json;

struct AccountTunnel {
  std::string Id;  // a UUID, lower case
  std::string Name;
  std::string Secret;  // standard base64 of 32 bytes
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("id", self.Id, json::kAlways);
    field("name", self.Name, json::kAlways);
    field("secret", self.Secret, json::kAlways);
  }
};

struct DnsRecord {
  std::string Id;  // 32 hex digits; the API derives one from the name when it is empty
  std::string Name;
  std::string Type;     // "CNAME"
  std::string Content;  // "<tunnel id>.cfargotunnel.com"
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("id", self.Id, json::kOmitEmpty);
    field("name", self.Name, json::kAlways);
    field("type", self.Type, json::kAlways);
    field("content", self.Content, json::kAlways);
  }
};

// Faults a test scripts; each is off when absent.
struct AccountScript {
  int ZoneStatus = 0;                      // the zone request is answered with this status
  std::optional<bool> ZoneSuccess;         // false: the zone answer is 200 with "success": false
  std::optional<std::string> ZoneAccount;  // the account id the zone answer names instead
  bool HugeBody = false;                   // success answers padded past 1 MiB
  int RecordsStatus = 0;                   // the dns_records request is answered with this status
  bool CreateFails = false;                // `tunnel create` fails without writing anything
  std::optional<std::string> Credentials;  // `tunnel create` writes this as the credentials file
  bool RouteFails = false;                 // `tunnel route dns` fails
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("zoneStatus", self.ZoneStatus, json::kOmitEmpty);
    field("zoneSuccess", self.ZoneSuccess, json::kOmitEmpty);
    field("zoneAccount", self.ZoneAccount, json::kOmitEmpty);
    field("hugeBody", self.HugeBody, json::kOmitEmpty);
    field("recordsStatus", self.RecordsStatus, json::kOmitEmpty);
    field("createFails", self.CreateFails, json::kOmitEmpty);
    field("credentials", self.Credentials, json::kOmitEmpty);
    field("routeFails", self.RouteFails, json::kOmitEmpty);
  }
};

// The file's contents. Decoding is strict: an unknown key (a misspelt fault) is an error.
struct Account {
  std::string AccountId;  // 32 lower-case hex digits
  std::string ZoneId;     // 32 lower-case hex digits
  std::string ZoneName;   // "example.net"
  std::string ApiToken;
  std::vector<AccountTunnel> Tunnels;
  std::vector<DnsRecord> Records;
  std::vector<std::string> Requests;  // "GET <target>", one per request the API received
  AccountScript Script;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("accountId", self.AccountId, json::kAlways);
    field("zoneId", self.ZoneId, json::kAlways);
    field("zoneName", self.ZoneName, json::kAlways);
    field("apiToken", self.ApiToken, json::kAlways);
    field("tunnels", self.Tunnels, json::kAlways);
    field("records", self.Records, json::kAlways);
    field("requests", self.Requests, json::kAlways);
    field("script", self.Script, json::kAlways);
  }

  // The tunnel with this id, or null.
  const AccountTunnel* FindTunnel(const std::string& id) const;
  // The first record with exactly this name, or null.
  const DnsRecord* FindRecord(const std::string& name) const;
};

// Reads the account file as it is now (no lock needed: writers replace it whole).
base::Result<Account> LoadAccount(const std::string& path);

// Locks the account, reads it, lets `change` edit it and writes it back, all under the lock.
// When `change` returns an error nothing is written and that error is returned; the account
// file is then left exactly as it was.
base::Error UpdateAccount(const std::string& path, const std::function<base::Error(Account&)>& change);

// Writes `account` as the whole file, under the lock (for tests setting up an account).
base::Error WriteAccount(const std::string& path, const Account& account);

}  // namespace cloudflared_standin
