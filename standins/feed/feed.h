// A stand-in for the release feeds and download hosts: an HTTPS server on several loopback
// ports (each port plays one host) answering scripted responses, with faults a real feed can
// show (a body short of its length, a huge declared length, a stall), or the answers of a
// handler computed per request. For tests only. Set, SetHandler and Hits may be called from
// any thread while the server runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace feed {

enum class Fault { kNone, kShortBody, kHugeLength, kStall };

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Fault fault = Fault::kNone;
  // Spreads the body over this long, in small pieces (a slow but working host).
  std::chrono::milliseconds pace{0};
  // With kStall: how long the host keeps quiet after half the body before it hangs up.
  std::chrono::milliseconds stall{3000};
};

// A request as a dynamic handler sees it.
struct Request {
  std::string method;  // "GET"
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header called `name` (any case), or "".
  std::string Header(std::string_view name) const;
};

// Answers the requests of one host that no route set with Set matches. Runs on the host's
// serving thread, one request at a time, without the server's lock held.
using Handler = std::function<Response(const Request&)>;

// A redirect to `location`.
Response Redirect(const std::string& location, int status = 302);

class Server {
 public:
  // Serves `hosts` ports on 127.0.0.1 with the certificate chain and key in PEM files: the
  // given `ports` in order, or ports the system picks when there are none.
  static base::Result<std::unique_ptr<Server>> Start(const std::string& cert, const std::string& key, int hosts,
                                                     const std::vector<uint16_t>& ports = {});
  ~Server();

  // "127.0.0.1:<port>" of host `i`.
  std::string Host(int i) const;
  // The answer of host `i` to GET `target` (path and query; a target without a query also
  // answers that path with any query); other targets go to the host's handler, or get 404.
  void Set(int i, const std::string& target, Response response);
  // The handler of host `i` for targets without a route (they get 404 while there is none).
  void SetHandler(int i, Handler handler);
  // How many requests host `i` got for `target`.
  int Hits(int i, const std::string& target);
  // The target of the last request to host `i`.
  std::string LastTarget(int i);
  // The User-Agent of the last request to host `i`.
  std::string LastUserAgent(int i);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace feed
