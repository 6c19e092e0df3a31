// The answers of the Cloudflare API stand-in: the zone and its DNS records by name, read from
// the shared account file on every request, in Cloudflare's JSON envelope
// {"success", "errors", "messages", "result"}. Every request is first logged in the account's
// "requests". Safe from any thread.
#pragma once

#include <string>

#include "standins/feed/feed.h"

namespace cloudflared_standin {

// Answers `request` from the account at `account_path`:
//   GET /client/v4/zones/<zoneId>                       the zone
//   GET /client/v4/zones/<zoneId>/dns_records?name=HOST the records named HOST exactly
// A missing or wrong bearer token gets 403 (code 9109), anything else 404, an unreadable
// account 500. The account's script turns answers into faults.
feed::Response AnswerApi(const std::string& account_path, const feed::Request& request);

}  // namespace cloudflared_standin
