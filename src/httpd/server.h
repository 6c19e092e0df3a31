// An HTTP/1.1 server on a listening socket (the daemon's unix control socket): Beast parses
// and writes the messages, one thread serves each open connection, request headers must arrive
// within a bounded time, and Close() ends every open connection and waits for every thread.
// The thread that accepts a connection serves it and then waits for the next one, so a run of
// short connections (one per control call) reuses threads instead of starting one each; a new
// thread starts only when every thread is busy, so a long request never holds up another.
// Server is safe to use from any thread, but Close() must not be called from a handler.
#pragma once

#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "base/mutex.h"

namespace httpd {

namespace http = boost::beast::http;

using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

// Reads the body of the request being handled.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the body until its end or until `limit` bytes were read, whichever comes first;
  // bytes beyond the limit stay unread. Fails when the body cannot be read in time.
  virtual base::Result<std::string> ReadUpTo(size_t limit) = 0;
};

// A body held in memory: a request read elsewhere (a CGI program's standard input, a test).
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  base::Result<std::string> ReadUpTo(size_t limit) override {
    std::string out = data_.substr(0, limit);
    data_.erase(0, out.size());
    return out;
  }

 private:
  std::string data_;
};

struct Request {
  const RequestHeader& header;
  BodyReader& body;
  base::Context ctx;  // ends when the server closes
};

struct Reply {
  Response response;
  // Runs once the response was written (or its write failed).
  std::function<void()> after_write;
};

using Handler = std::function<Reply(Request&)>;

// A plain-text answer in the usual error form: "text\n" as text/plain; charset=utf-8.
Reply PlainText(http::status status, std::string_view text);

struct ServerOptions {
  std::chrono::milliseconds header_timeout{3000};  // from waiting for a request to its last header byte
  std::chrono::milliseconds body_timeout{30000};   // for each body read a handler asks for
  std::chrono::milliseconds write_timeout{10000};
  size_t drain_limit = 256 * 1024;  // unread body bytes discarded to keep a connection open
  size_t spare_threads = 4;                     // the most threads kept waiting for connections
  std::chrono::milliseconds spare_idle{10000};  // a waiting thread beyond the first ends after this
  std::function<void(const std::string&)> log;  // server-side failures; may be empty
};

// A stream socket bound to `path` and listening, close-on-exec from birth.
base::Result<base::UniqueFd> ListenUnix(const std::string& path);
// A TCP socket listening on 127.0.0.1 at `port` (0: any free port); `bound` gets the port.
base::Result<base::UniqueFd> ListenLoopback(int port, int* bound);

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on `listener` in a background thread and returns at once. Once only.
  base::Error Serve(base::UniqueFd listener);
  // Stops accepting, closes the listener and every open connection, cancels the handlers'
  // contexts and waits for every connection thread, spare ones included. Safe to repeat.
  void Close();

 private:
  struct Worker;
  void StartWorker() REQUIRES(mu_);
  void WorkerLoop(Worker* worker);
  void ServeConnection(int fd);
  void ReapFinished() REQUIRES(mu_);
  void Log(const std::string& text) const;

  const Handler handler_;
  const ServerOptions options_;
  base::UniqueFd cancel_fd_;  // readable once closing
  base::Context ctx_;
  base::CancelHandle cancel_;

  base::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  base::UniqueFd listener_ GUARDED_BY(mu_);
  std::list<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  size_t waiting_ GUARDED_BY(mu_) = 0;  // threads waiting on the listener
};

}  // namespace httpd
