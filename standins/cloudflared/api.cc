/*
 * Answers API requests from the account file and logs them there in the same locked update. A
 * request passes the token check, then method and path routing, then the zone id check, and ends
 * in the zone or the record list. The account's script is consulted only in those last two, so a
 * scripted fault does not hide a bad token or a wrong path. Successes and failures share one
 * envelope.
 */
#include "standins/cloudflared/api.h"

#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/strings.h"
#include "standins/cloudflared/account.h"

namespace cloudflared_standin {

namespace {

using Object = json::OrderedValue;

constexpr std::string_view kZonesPrefix = "/client/v4/zones/";
// 1,048,576 + 4,096 = 1,052,672 blanks, so the padding alone takes a body past 1 MiB.
constexpr size_t kHugePadding = (1 << 20) + 4096;
// Where a scripted redirect points: a port nothing listens on.
constexpr const char* kRedirectTarget = "https://127.0.0.1:1/";

Object Envelope(bool success, Object errors, Object result) {
  Object body = Object::object();
  body["success"] = success;
  body["errors"] = std::move(errors);
  body["messages"] = Object::array();
  body["result"] = std::move(result);
  return body;
}

feed::Response Reply(int status, const Object& body, bool huge = false) {
  feed::Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json::Dump(body);
  if (huge) {
    // Still one valid answer: blanks between the last member and the closing brace.
    r.body.insert(r.body.size() - 1, std::string(kHugePadding, ' '));
  }
  return r;
}

// Builds the envelope with one error and a null result. A 302 also gets a Location, so that a
// client which follows redirects has somewhere to go.
feed::Response Failure(int status, int code, const std::string& message) {
  Object error = Object::object();
  error["code"] = code;
  error["message"] = message;
  Object errors = Object::array();
  errors.push_back(std::move(error));
  feed::Response r = Reply(status, Envelope(false, std::move(errors), nullptr));
  if (status == 302) r.headers.emplace_back("Location", kRedirectTarget);
  return r;
}

// The answer a scripted status replaces a success with; nothing for 0 and 2xx statuses.
std::optional<feed::Response> ScriptedStatus(int status) {
  // A 2xx status yields nothing here because the caller then sends its normal body under that
  // status: 500 becomes a failure, 201 a full answer marked 201.
  if (status == 0 || (status >= 200 && status < 300)) return std::nullopt;
  return Failure(status, 1000, "scripted failure: status " + std::to_string(status));
}

feed::Response Zone(const Account& account) {
  if (auto scripted = ScriptedStatus(account.Script.ZoneStatus)) return *scripted;
  // ZoneSuccess is optional, and an absent value does not compare equal to false, so this fires
  // only when the script says false outright. A failing ZoneStatus has already won by now.
  if (account.Script.ZoneSuccess == false) return Failure(200, 1000, "scripted failure");
  Object owner = Object::object();
  owner["id"] = account.Script.ZoneAccount.value_or(account.AccountId);
  owner["name"] = "Test account";
  Object zone = Object::object();
  zone["id"] = account.ZoneId;
  zone["name"] = account.ZoneName;
  zone["status"] = "active";
  zone["account"] = std::move(owner);
  // ScriptedStatus has returned for other values, so a nonzero status is a 2xx one here.
  const int status = account.Script.ZoneStatus != 0 ? account.Script.ZoneStatus : 200;
  return Reply(status, Envelope(true, Object::array(), std::move(zone)), account.Script.HugeBody);
}

feed::Response Records(const Account& account, std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  // Comes before the scripted status, so a malformed query gets 400 whatever the script says.
  if (!base::ParseQuery(query, params)) return Failure(400, 1004, "malformed query");
  if (auto scripted = ScriptedStatus(account.Script.RecordsStatus)) return *scripted;
  std::optional<std::string> name, type;
  for (auto& [key, value] : params) {
    // When a key is repeated, the last value wins; keys other than name and type are ignored.
    if (key == "name") name = std::move(value);
    if (key == "type") type = std::move(value);
  }
  Object found = Object::array();
  for (const DnsRecord& record : account.Records) {
    // An absent filter matches everything, so a request with no query lists all records. Both
    // comparisons are exact, including case.
    if ((name && record.Name != *name) || (type && record.Type != *type)) continue;
    Object item = Object::object();
    // Hashing the name gives the same id on each request without storing one. Records that share a
    // name and have no id therefore share the derived id too.
    item["id"] = record.Id.empty() ? base::Sha256Hex(record.Name).substr(0, 32) : record.Id;
    item["name"] = record.Name;
    item["type"] = record.Type;
    item["content"] = record.Content;
    item["proxied"] = true;
    item["ttl"] = 1;
    found.push_back(std::move(item));
  }
  Object info = Object::object();
  info["page"] = 1;
  info["per_page"] = 100;
  // Both counts must be taken before `found` is moved into the envelope below.
  info["count"] = found.size();
  info["total_count"] = found.size();
  info["total_pages"] = 1;
  Object body = Envelope(true, Object::array(), std::move(found));
  body["result_info"] = std::move(info);
  const int status = account.Script.RecordsStatus != 0 ? account.Script.RecordsStatus : 200;
  return Reply(status, body, account.Script.HugeBody);
}

feed::Response Answer(const Account& account, const feed::Request& request) {
  // An account without a token refuses all requests; without the first test, a header holding just
  // the "Bearer " prefix would match it.
  if (account.ApiToken.empty() || request.Header("Authorization") != "Bearer " + account.ApiToken) {
    return Failure(403, 9109, "Invalid access token");
  }
  const std::string_view target = request.target;
  const size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
  if (request.method != "GET" || !path.starts_with(kZonesPrefix))
    return Failure(404, 7000, "No route for that URI");
  // Splits off the zone id: "abc/dns_records" gives zone "abc" and rest "/dns_records", while
  // "abc" alone leaves rest empty. A trailing slash leaves "/", which is no route.
  std::string_view rest = path.substr(kZonesPrefix.size());
  const std::string_view zone = rest.substr(0, rest.find('/'));
  rest.remove_prefix(zone.size());
  if (rest != "" && rest != "/dns_records") return Failure(404, 7000, "No route for that URI");
  if (zone != account.ZoneId) {
    return Failure(
        404, 7003,
        "Could not route to " + std::string(path) + ", perhaps your object identifier is invalid?");
  }
  return rest.empty() ? Zone(account) : Records(account, query);
}

}  // namespace

feed::Response AnswerApi(const std::string& account_path, const feed::Request& request) {
  feed::Response response;
  // The callback returns OK even for refused requests, so these are logged as well. An error here
  // thus comes from locking, reading or writing the file, and the 500 then replaces any answer
  // already computed.
  base::Error err = UpdateAccount(account_path, [&](Account& account) {
    account.Requests.push_back(request.method + " " + request.target);
    response = Answer(account, request);
    return base::OK();
  });
  if (err) return Failure(500, 1000, "account: " + err.message());
  return response;
}

}  // namespace cloudflared_standin
