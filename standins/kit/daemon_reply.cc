#include "standins/kit/daemon_reply.h"

namespace standin_kit {

namespace http = boost::beast::http;

httpd::Reply JSONReply(http::status status, std::string body) {
  httpd::Reply reply;
  reply.response.result(status);
  reply.response.set(http::field::content_type, "application/json");
  reply.response.body() = std::move(body);
  return reply;
}

httpd::Reply Refusal(const base::Error& err) {
  ErrorReply reply{base::ErrorCode(err), err.message()};
  http::status status = http::status::conflict;
  if (reply.Code.empty()) {
    reply.Code = "internal";
    status = http::status::internal_server_error;
  } else if (reply.Code == "io") {
    status = http::status::internal_server_error;
  } else if (reply.Code == "bad-request") {
    status = http::status::bad_request;
  } else if (reply.Code == "not-found") {
    status = http::status::not_found;
  } else if (reply.Code == "bad-key") {
    status = http::status::unauthorized;
  }
  return JSONReply(status, base::json::Encode(reply));
}

httpd::Reply Done(const base::Error& err) { return err ? Refusal(err) : JSONReply(http::status::ok, "{}"); }

}  // namespace standin_kit
