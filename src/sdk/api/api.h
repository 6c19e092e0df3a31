// The JSON method server of the app: one HTTP request names one method, is checked for origin,
// size and shape, authenticated, admitted by the method's permission level and answered with a
// fixed success or error envelope (always HTTP 200). Transfer methods name themselves in the
// URL query and write their own response. A built Server holds no mutable state; each request
// is served on the calling thread.
#pragma once

#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "httpd/server.h"

namespace api {

namespace http = boost::beast::http;
namespace json = base::json;

// The request being served: its headers, its body (read at most once) and its context.
struct Request {
  http::request_header<> header;
  httpd::BodyReader* body = nullptr;  // may be null: no body
  std::string remoteAddr;             // "host:port" or "host"
  base::Context ctx = base::Context::Background();
  std::string form;                   // a transfer form's body, once PrepareTransferRequest read it
};
using Response = httpd::Response;

struct Identity {
  std::string User;
  bool Admin = false;
};

class Caller {
 public:
  Caller() = default;
  Caller(Identity identity, bool authenticated) : identity_(std::move(identity)), authenticated_(authenticated) {}
  const std::string& User() const { return identity_.User; }
  bool Admin() const { return authenticated_ && identity_.Admin; }
  bool Authenticated() const { return authenticated_; }

 private:
  Identity identity_;
  bool authenticated_ = false;
};

// The coded error of the method API; its text is "code: message".
class Error final : public base::ErrorNode {
 public:
  Error(std::string code, std::string message) : code_(std::move(code)), message_(std::move(message)) {}
  const std::string& Code() const { return code_; }
  const std::string& Msg() const { return message_; }
  std::string Message() const override { return code_ + ": " + message_; }

 private:
  std::string code_, message_;
};
base::Error MakeError(std::string code, std::string message);
base::Error BadRequest(std::string message);

// An Authenticator refuses with the sign-in sentinels of dsm/errors.h: dsm::ErrNoSession,
// dsm::ErrAdministratorRequired and dsm::ErrAppPrivilegeDenied are the three refusals the page
// explains; any other failure is "auth_unavailable".
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual base::Result<Identity> Authenticate(const Request& request) = 0;
};

enum class policy { unassigned = 0, authenticated = 1, administrators = 2, public_ = 3 };

using Handler = std::function<base::Result<json::OrderedValue>(const base::Context&, const Caller&, const std::string& params)>;
using RequestHandler = std::function<base::Result<json::OrderedValue>(const base::Context&, const Caller&,
                                                                      const Request&, const std::string& params)>;
using ResponseHandler = std::function<base::Error(const base::Context&, const Caller&, Response&, const Request&,
                                                  const std::string& params)>;
using StreamHandler = std::function<base::Error(const base::Context&, const Caller&, Response&, Request&)>;

struct Route {
  std::string method;
  policy level = policy::unassigned;
  Handler handler;
  RequestHandler requestHandler;
  ResponseHandler responseHandler;
  StreamHandler streamHandler;
};

// The registry of `routes`, refusing bad names, routes without a handler and duplicates.
base::Result<std::map<std::string, Route>> buildRegistry(const std::vector<Route>& routes);

class Server {
 public:
  Server(Authenticator* auth, std::map<std::string, Route> routes)
      : auth_(auth), routes_(std::move(routes)) {}

  void SetMaxRequestBytes(int64_t n) { max_request_bytes_ = n < 0 ? 0 : n; }
  // Where log lines go (the app's logger); when empty, to standard error, one line each.
  std::function<void(const std::string&)> log;

  // The whole pipeline; never throws, always writes a response.
  void ServeHTTP(Response& w, Request& r) const;

 private:
  void serve(Response& w, Request& r) const;
  base::Error authorize(const Request& r, const std::string& method, Caller& caller, const Route*& route) const;
  base::Error readRequest(Request& r, std::string& method, std::string& params) const;
  void Log(const std::string& line) const;
  api::Error asError(const base::Error& err) const;
  api::Error asRequestError(const base::Context& ctx, const base::Error& err) const;

  Authenticator* auth_;
  std::map<std::string, Route> routes_;
  int64_t max_request_bytes_ = 1048576;
};

// The request's client address in canonical form, or "client address unavailable".
base::Result<std::string> ClientAddress(const Request& r);
// The origin rules; success or the envelope's error.
base::Error CheckOrigin(const Request& r);
// For a urlencoded POST: moves a valid "SynoToken" form field into the X-SYNO-TOKEN header.
base::Error PrepareTransferRequest(Request& r);

// Writes `value` as JSON with the envelope's headers and an exact Content-Length.
void writeJSON(Response& w, http::status status, const json::OrderedValue& value);
void writeError(Response& w, const api::Error& err);

// Serves requests with a deadline of `timeout` (default 60 s).
std::function<void(Response&, Request&)> WithRequestDeadline(std::function<void(Response&, Request&)> next,
                                                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace api
