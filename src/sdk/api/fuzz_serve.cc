// libFuzzer target: arbitrary bytes as one HTTP request (parsed by Beast) served by the method
// server with a test authenticator. Any crash, leak or undefined behaviour is a finding.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <string>

#include "sdk/api/api.h"
#include "dsm/errors.h"

namespace {


// Two fixed token values select an administrator and a plain member, so an input reaches either
// level by carrying one header; other values have no session.
class Auth final : public api::Authenticator {
 public:
  base::Result<api::Identity> Authenticate(const api::Request& r) override {
    if (r.header["X-SYNO-TOKEN"] == "admin") return api::Identity{"admin", true};
    if (r.header["X-SYNO-TOKEN"] == "user") return api::Identity{"user", false};
    return dsm::ErrNoSession;
  }
};

// Built on the first input and reused for later ones. auth is declared before s because the server
// keeps its address, and statics are destroyed in reverse order.
const api::Server& server() {
  static Auth auth;
  static const api::Server s = [] {
    auto ok = [](const base::Context&, const api::Caller&, const std::string& params) -> base::Result<base::json::OrderedValue> {
      return base::json::OrderedValue(params);
    };
    auto stream = [](const base::Context&, const api::Caller&, api::Response& w, api::Request&) -> base::Error {
      w.body() = "stream";
      return base::OK();
    };
    auto registry = api::buildRegistry({api::Route{"app.info", api::policy::public_, ok, {}, {}, {}},
                                        api::Route{"connection.status", api::policy::administrators, ok, {}, {}, {}},
                                        api::Route{"port.list", api::policy::authenticated, ok, {}, {}, {}},
                                        api::Route{"file.download", api::policy::administrators, {}, {}, {}, stream}});
    return api::Server(&auth, std::move(*registry));
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  // Without eager parsing, put would stop after the header and leave the body unread.
  parser.eager(true);
  // 2 MiB, above the 1048576 bytes the server accepts, so its own size refusal can still be
  // reached.
  parser.body_limit(2 << 20);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  // need_more only means that the input ended early; a complete header with a cut-off body is
  // still served.
  if (ec && ec != http::error::need_more) return 0;
  if (!parser.is_header_done()) return 0;
  auto msg = parser.release();
  api::Request r;
  r.header = msg.base();
  // The request only points to this reader, so it must stay alive until ServeHTTP returns.
  httpd::StringBodyReader body(std::move(msg.body()));
  r.body = &body;
  r.remoteAddr = "127.0.0.1:1";
  api::Response w;
  server().ServeHTTP(w, r);
  return 0;
}
