/*
 * Takes one HTTP request through checks, dispatch and answer for a table of named methods.
 * ServeHTTP sets a deadline and catches exceptions around serve, which picks one of two paths: a
 * non-empty "method" in the URL query leads to a stream handler, and otherwise the method and its
 * params are read from a JSON body. Both paths check the origin first and then authorize the
 * caller, which also looks up the route. Errors travel as base::Error values holding an
 * api::Error, and writeError turns them into the JSON envelope. The parameter text handed to
 * handlers is cut from the original body instead of being serialised again.
 */
#include "sdk/api/api.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

#include "base/strings.h"
#include "dsm/errors.h"
#include "sdk/jsonlimits/jsonlimits.h"

namespace api {

using base::Result;


// The coded error is stored as a node inside base::Error, so base::As<api::Error> in asError and
// serve can get the code and message back unchanged.
base::Error MakeError(std::string code, std::string message) {
  return base::Error(std::make_shared<api::Error>(std::move(code), std::move(message)));
}
base::Error BadRequest(std::string message) { return MakeError("bad_request", std::move(message)); }

namespace {

const char* const kEnvelopeShape = R"(body must be {"method": "...", "params": {...}})";

api::Error E(const char* code, const char* message) { return api::Error(code, message); }

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the string that starts at `i`.
size_t skipString(std::string_view t, size_t i) {
  // The pre-increment steps over the opening quote. A backslash skips the byte after it, so an
  // escaped quote does not end the string: for "a\"b" starting at 0, the backslash at 2 jumps over
  // the quote at 3 and the quote at 5 ends it, giving 6.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  // An unterminated string, even one ending in a backslash, gives exactly the text size, so
  // callers can still use the result as an index bound.
  return t.size();
}

// Past the value that starts at `i`.
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both bracket kinds, which is enough because the text has already parsed.
    // Strings are skipped whole, so brackets inside them do not count: in [{"a":"]"}] the depth
    // goes 1, 2, 1, 0 and the result is 11.
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && !jsonSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  // Numbers, true, false and null have no closing mark, so they end at a blank, a comma, a closing
  // bracket or the end of the text.
  return i;
}

// The bytes of the last member `name` of the object `text` as they were sent, without the
// blanks around them. `text` must already have parsed as a JSON object; nothing when the scan
// does not find its way through it.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view name) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < text.size() && jsonSpace(text[i])) ++i;
  };
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // a byte-order mark the parser accepts
  blanks();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  for (;;) {
    blanks();
    if (i < text.size() && text[i] == '}') return found;
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const size_t key_start = i;
    i = skipString(text, i);
    // Keys may be written with escapes; compare them decoded.
    Result<json::Value> key = json::Parse(text.substr(key_start, i - key_start));
    if (!key.ok() || !key->is_string()) return std::nullopt;
    blanks();
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    blanks();
    const size_t value_start = i;
    i = skipValue(text, i);
    // The view points into `text`, so it is valid only while that buffer lives. A later duplicate
    // overwrites the earlier find. For {"params": {"b":1} } the value starts at 11 and the scan
    // stops at 18, giving the 7 bytes {"b":1}.
    if (key->get_ref<const std::string&>() == name) found = text.substr(value_start, i - value_start);
    blanks();
    if (i < text.size() && text[i] == ',') {
      ++i;
    } else if (i >= text.size() || text[i] != '}') {
      return std::nullopt;
    }
  }
}

// Only the first question mark splits the target, so "/x?a=1?b" gives "a=1?b". No question mark
// gives an empty string.
std::string queryOf(const Request& r) {
  const std::string_view target = r.header.target();
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

// A missing field reads as an empty string, so a caller that must tell absent from empty has to
// use find instead.
std::string header(const Request& r, std::string_view name) { return std::string(r.header[name]); }


}  // namespace

Result<std::map<std::string, Route>> buildRegistry(const std::vector<Route>& routes) {
  // At least two dot-separated parts are needed, each starting with a lowercase letter:
  // "area.get_2" matches, while "area", "Area.get" and "area.2x" do not.
  static const re2::RE2 kName(R"(^[a-z][a-z0-9_]*(\.[a-z][a-z0-9_]*)+$)");
  std::map<std::string, Route> registry;
  for (const Route& r : routes) {
    const std::string quoted = r.method.find('"') != std::string::npos ? "`" + r.method + "`" : base::Quote(r.method);
    if (!re2::RE2::FullMatch(r.method, kName)) {
      return base::NewError("route " + quoted + R"(: method must look like "area.action" (lowercase))");
    }
    if (!r.handler && !r.requestHandler && !r.responseHandler && !r.streamHandler) {
      return base::NewError("route " + quoted + " has no handler");
    }
    // emplace leaves an existing entry alone and reports false, so the second route with the same
    // name stops the build instead of replacing the first.
    if (!registry.emplace(r.method, r).second) return base::NewError("route " + quoted + " is registered twice");
  }
  return registry;
}

void writeJSON(Response& w, http::status status, const json::OrderedValue& value) {
  std::string body;
  try {
    // Serialising comes before any change to `w`, so when Dump throws, the fixed error text and
    // status take over completely and no half-written body results.
    body = json::Dump(value) + "\n";
  } catch (...) {
    body = R"({"success":false,"error":{"code":"internal","message":"Response unavailable"}})";
    status = http::status::ok;
  }
  w.result(status);
  w.set(http::field::content_type, "application/json");
  w.set(http::field::cache_control, "no-store");
  w.set("X-Content-Type-Options", "nosniff");
  w.body() = std::move(body);
  // The length is taken from w.body() because `body` was moved from on the line above.
  w.content_length(w.body().size());
}

namespace {
// Envelope members in byte order of their keys.
json::OrderedValue successEnvelope(json::OrderedValue data) {
  json::OrderedValue v = json::OrderedValue::object();
  v["data"] = std::move(data);
  v["success"] = true;
  return v;
}
json::OrderedValue errorEnvelope(const api::Error& err) {
  json::OrderedValue v = json::OrderedValue::object();
  v["error"] = json::OrderedValue::object();
  v["error"]["code"] = err.Code();
  v["error"]["message"] = err.Msg();
  v["success"] = false;
  return v;
}
}  // namespace

void writeError(Response& w, const api::Error& err) { writeJSON(w, http::status::ok, errorEnvelope(err)); }

Result<std::string> ClientAddress(const Request& r) {
  std::string host = r.remoteAddr;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    // The substring starts after the opening bracket, so its length is close - 1: a closing
    // bracket at index 4 leaves the 3 characters between. Without a closing bracket the text stays
    // as it is and inet_pton then rejects it.
    host = close == std::string::npos ? host : host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  in_addr v4{};
  in6_addr v6{};
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, text, sizeof(text));
    return std::string(text);
  }
  // A zone suffix after a percent sign is refused, which ends in the error below.
  if (host.find('%') == std::string::npos && ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // An IPv4 client seen through an IPv6 socket arrives in mapped form. Printing its last four
    // bytes, from index 12, gives the same spelling as a direct IPv4 connection.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof(text));
    } else {
      ::inet_ntop(AF_INET6, &v6, text, sizeof(text));
    }
    return std::string(text);
  }
  return base::NewError("client address unavailable");
}

base::Error CheckOrigin(const Request& r) {
  const auto cross = [] { return MakeError("cross_origin", "cross-origin request refused"); };
  // When the browser sends this field it decides alone, and Origin and Referer are not consulted.
  // Using find makes a present but empty field count as a refusal; "same-site" and "none" are
  // refused as well.
  if (r.header.find("Sec-Fetch-Site") != r.header.end()) {
    return header(r, "Sec-Fetch-Site") == "same-origin" ? base::Error() : cross();
  }
  std::string origin = header(r, "Origin");
  if (origin.empty()) origin = header(r, "Referer");
  if (origin.empty()) {
    // With no sign of the sending page, only GET and HEAD go through.
    const auto m = r.header.method();
    if (m == http::verb::get || m == http::verb::head) return base::OK();
    return MakeError("origin_required",
                     "the browser did not say which page sent the request; open the app again in a current browser");
  }
  static const re2::RE2 kURL(R"(^[A-Za-z][A-Za-z0-9+.\-]*://([^/?#]*)(?:[/?#].*)?$)");
  std::string authority;
  // The capture stops at the first slash, question mark or hash. An Origin of "null" has no
  // scheme, fails the match and is refused.
  if (!re2::RE2::FullMatch(origin, kURL, &authority)) return cross();
  const size_t at = authority.rfind('@');
  const std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
  if (host.empty()) return cross();
  // The comparison is exact, port included: "nas:5001" does not equal "nas".
  if (host == header(r, "Host")) return base::OK();
  const std::string forwarded = header(r, "X-Forwarded-Host");
  // The field may hold a list, of which the first entry counts: "a, b" gives "a". Without a comma,
  // find returns npos and the whole value is taken.
  const std::string first = base::TrimSpace(std::string_view(forwarded).substr(0, forwarded.find(',')));
  if (!first.empty() && host == first) return base::OK();
  return cross();
}

base::Error PrepareTransferRequest(Request& r) {
  if (r.header.method() != http::verb::post ||
      base::MediaType(header(r, "Content-Type")) != "application/x-www-form-urlencoded") {
    return base::OK();
  }
  constexpr size_t kFormLimit = 8192;
  std::string body;
  if (r.body != nullptr) {
    // Asking for one byte more than the limit tells a full form from an oversized one: 8192 bytes
    // pass, 8193 are refused. Other content types returned earlier, so their body is still unread
    // for the stream handler.
    Result<std::string> read = r.body->ReadUpTo(kFormLimit + 1);
    if (!read.ok() || read->size() > kFormLimit) return BadRequest("invalid transfer form");
    body = std::move(*read);
    // The reader has now been consumed, so a handler that needs the form fields must take them
    // from here.
    r.form = body;
  }
  std::vector<std::pair<std::string, std::string>> form, query;
  // The query is parsed only to refuse a malformed one; its fields are not used here.
  if (!base::ParseQuery(body, form) || !base::ParseQuery(queryOf(r), query)) return BadRequest("invalid transfer form");
  const std::string* token = nullptr;
  int count = 0;
  for (const auto& [key, value] : form) {
    if (key == "SynoToken") {
      token = &value;
      ++count;
    }
  }
  if (count > 0) {
    // The explicit length 3 keeps the NUL in the set, since a plain literal would end there. Line
    // breaks must not get into a header value. A repeated field is refused, so which copy `token`
    // points to does not matter.
    if (count > 1 || token->size() > 4096 || token->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return BadRequest("invalid transfer token");
    }
    // set replaces a header of the same name sent by the client. serve runs this before authorize,
    // so the authenticator receives the request with the form's token in place.
    r.header.set("X-SYNO-TOKEN", *token);
  }
  return base::OK();
}

void Server::Log(const std::string& line) const {
  if (log) {
    log(line);
    return;
  }
  // Text and newline go out in one fwrite, so another thread's line cannot land between them.
  const std::string text = line + "\n";
  [[maybe_unused]] const size_t n = std::fwrite(text.data(), 1, text.size(), stderr);
}

api::Error Server::asError(const base::Error& err) const {
  // Timeout and cancellation are tested before the coded error. An error with no code is logged in
  // full, while the client sees only the generic "internal" text.
  if (base::Is(err, base::ErrDeadlineExceeded)) return E("request_timeout", "the request took longer than the App allows");
  if (base::Is(err, base::ErrCanceled)) return E("request_canceled", "request canceled");
  if (const api::Error* coded = base::As<api::Error>(err)) return *coded;
  Log("handler error: " + err.message());
  return E("internal", "internal error");
}

api::Error Server::asRequestError(const base::Context& ctx, const base::Error& err) const {
  // Once the context has ended, its reason replaces whatever the handler returned, so a failure
  // caused by the timeout is reported as the timeout.
  if (base::Error ended = ctx.Err()) return asError(ended);
  return asError(err);
}

base::Error Server::authorize(const Request& r, const std::string& method, Caller& caller, const Route*& route) const {
  const auto it = routes_.find(method);
  // `route` is set before any refusal and may be null then. On success it is non-null, which serve
  // relies on when it dereferences it.
  route = it == routes_.end() ? nullptr : &it->second;
  if (route != nullptr && route->level == policy::public_) {
    caller = Caller();
    return base::OK();
  }
  Result<Identity> who = auth_ != nullptr ? auth_->Authenticate(r) : Result<Identity>(base::NewError("no authenticator"));
  // The context is checked before the authenticator's result, so running out of time during
  // sign-in gives "request_timeout" and not "auth_unavailable".
  if (base::Error ended = r.ctx.Err()) return base::Error(std::make_shared<api::Error>(asError(ended)));
  if (!who.ok()) {
    const base::Error& err = who.error();
    if (base::Is(err, dsm::ErrNoSession)) return MakeError("session_required", "sign in to DSM again");
    if (base::Is(err, dsm::ErrAdministratorRequired)) {
      return MakeError("admin_required", "this action needs the DSM administrators group");
    }
    if (base::Is(err, dsm::ErrAppPrivilegeDenied)) {
      return MakeError("app_privilege_denied", "DSM Application Privileges do not allow this account to use this app");
    }
    Log("authentication unavailable: " + err.message());
    return MakeError("auth_unavailable", "DSM authentication is unavailable");
  }
  // An unknown name is reported only after authentication succeeds; without a session the answer
  // is "session_required" whether or not the method exists.
  if (route == nullptr) return MakeError("unknown_method", "unknown method");
  if (route->level == policy::administrators && !who->Admin) {
    return MakeError("admin_required", "this action needs the DSM administrators group");
  }
  caller = Caller(*who, true);
  return base::OK();
}

base::Error Server::readRequest(Request& r, std::string& method, std::string& params) const {
  if (r.header.method() != http::verb::post) return MakeError("method_not_allowed", "use POST");
  if (base::MediaType(header(r, "Content-Type")) != "application/json") {
    return MakeError("json_required", "send Content-Type: application/json");
  }
  if (base::Error err = CheckOrigin(r)) return err;
  const auto too_large = [] { return MakeError("request_too_large", "request body too large"); };
  std::string body;
  if (r.body != nullptr) {
    // The extra byte reveals an oversized body: with the default limit of 1048576, a result of
    // 1048577 bytes is refused. A failed read gets the same answer.
    Result<std::string> read = r.body->ReadUpTo(static_cast<size_t>(max_request_bytes_) + 1);
    if (!read.ok() || read->size() > static_cast<size_t>(max_request_bytes_)) return too_large();
    body = std::move(*read);
  }
  // The limits are checked on the raw text, before the parser builds a tree from it.
  if (!jsonlimits::WithinLimits(body)) return too_large();
  Result<json::Value> value = json::Parse(body);
  if (!value.ok() || !value->is_object()) return BadRequest(kEnvelopeShape);
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (it.key() != "method" && it.key() != "params") return BadRequest(kEnvelopeShape);
  }
  const auto m = value->find("method");
  if (m == value->end() || !m->is_string() || m->get_ref<const std::string&>().empty()) {
    return BadRequest(kEnvelopeShape);
  }
  method = m->get<std::string>();
  // Handlers get the params exactly as sent: key order, number spelling and blanks inside.
  const auto p = value->find("params");
  if (p == value->end()) {
    // Handlers can tell the two cases apart: a missing member gives an empty string, while an
    // explicit null gives the text "null".
    params.clear();
  } else {
    const std::optional<std::string_view> raw = rawMember(body, "params");
    // The view refers to the local `body`, so it has to be copied before returning. If the scan
    // gave up, the parsed value is serialised instead, which keeps the meaning but not the exact
    // bytes.
    params = raw ? std::string(*raw) : p->dump();
  }
  return base::OK();
}

void Server::serve(Response& w, Request& r) const {
  auto fail = [&w](const base::Error& err) {
    const api::Error* coded = base::As<api::Error>(err);
    writeError(w, coded ? *coded : E("internal", "internal error"));
  };
  // A malformed query still names the method found before the bad escape.
  std::vector<std::pair<std::string, std::string>> query;
  (void)base::ParseQuery(queryOf(r), query);
  std::string transfer;
  for (const auto& [key, value] : query) {
    // The first "method" in the query wins. If it is empty, the request is handled as a JSON call.
    if (key == "method") {
      transfer = value;
      break;
    }
  }
  Caller caller;
  const Route* route = nullptr;
  if (!transfer.empty()) {
    // The origin is checked before the form is read and before the authenticator runs; readRequest
    // keeps the same order on the JSON path.
    if (base::Error err = CheckOrigin(r)) return fail(err);
    if (base::Error err = PrepareTransferRequest(r)) return fail(err);
    if (base::Error err = authorize(r, transfer, caller, route)) return fail(err);
    if (!route->streamHandler) return fail(BadRequest("not an HTTP transfer method"));
    if (base::Error err = route->streamHandler(r.ctx, caller, w, r)) writeError(w, asRequestError(r.ctx, err));
    return;
  }
  std::string method, params;
  if (base::Error err = readRequest(r, method, params)) return fail(err);
  if (base::Error err = authorize(r, method, caller, route)) return fail(err);
  if (route->streamHandler) return fail(BadRequest("use HTTP transfer endpoint"));
  if (route->responseHandler) {
    if (base::Error err = route->responseHandler(r.ctx, caller, w, r, params)) {
      writeError(w, asRequestError(r.ctx, err));
    }
    return;
  }
  // requestHandler takes precedence over handler. buildRegistry refuses routes with no handler, so
  // in a registry it built, `handler` is set once the other three are empty.
  Result<json::OrderedValue> result =
      route->requestHandler ? route->requestHandler(r.ctx, caller, r, params) : route->handler(r.ctx, caller, params);
  if (!result.ok()) return writeError(w, asRequestError(r.ctx, result.error()));
  writeJSON(w, http::status::ok, successEnvelope(std::move(*result)));
}

void Server::ServeHTTP(Response& w, Request& r) const {
  base::CancelHandle cancel;
  // A deadline already on the context, such as one from WithRequestDeadline, is kept; the 60
  // seconds apply only when there is none.
  if (!r.ctx.Deadline()) {
    auto [ctx, c] = base::WithTimeout(r.ctx, std::chrono::seconds(60));
    r.ctx = ctx;
    // Moving the handle to the outer variable keeps it alive until this method returns instead of
    // only to the end of this block.
    cancel = std::move(c);
  }
  try {
    serve(w, r);
  } catch (const std::exception& e) {
    Log(std::string("handler panic: ") + e.what());
    // Resetting the response drops any headers or body the handler had set, so they cannot mix
    // with the error envelope.
    w = Response();
    writeError(w, E("internal", "internal error"));
  } catch (...) {
    Log("handler panic: unknown");
    w = Response();
    writeError(w, E("internal", "internal error"));
  }
  // Whatever remains of the body is read and discarded.
  if (r.body != nullptr) {
    // This runs after refusals and exceptions too. It stops at a failed or empty read and is
    // bounded at 64 reads of 1 MiB, so at most 64 MiB are discarded.
    for (int i = 0; i < 64; ++i) {
      Result<std::string> rest = r.body->ReadUpTo(1 << 20);
      if (!rest.ok() || rest->empty()) break;
    }
  }
}

std::function<void(Response&, Request&)> WithRequestDeadline(std::function<void(Response&, Request&)> next,
                                                             std::chrono::milliseconds timeout) {
  // The check runs when the wrapper is built, so a bad timeout stops the program at setup and not
  // during a request.
  if (timeout.count() <= 0) {
    std::fputs("api.Timeout must be positive\n", stderr);
    std::abort();
  }
  return [next = std::move(next), timeout](Response& w, Request& r) {
    auto [ctx, cancel] = base::WithTimeout(r.ctx, timeout);
    // `next` works on a copy carrying the new context, so its changes to header, form or context
    // do not reach the caller's request. The body reader is a shared pointer target, so bytes read
    // through the copy are consumed for both.
    Request copy{r.header, r.body, r.remoteAddr, ctx, r.form};
    next(w, copy);
  };
}

}  // namespace api
