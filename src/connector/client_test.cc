/*
 * Tests the client against a real HTTP server on a Unix socket in a temporary directory.
 * CannedDaemon records the target and body of the latest request and replies with whatever Answer
 * last set, always with HTTP status 200, so success and failure are told apart by the JSON body
 * alone. Further tests cover a missing listener, a stalled answer and a cancelled context.
 */
#include "connector/client.h"

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "connector/errors.h"
#include "httpd/server.h"
#include "testing/unix_http.h"

namespace connector {
namespace {

using namespace std::chrono_literals;

// A daemon stand-in that answers every request with a canned body.
class CannedDaemon {
 public:
  CannedDaemon()
      : server_([this](httpd::Request& req) {
          base::Result<std::string> body = req.body.ReadUpTo(1 << 20);
          base::MutexLock lock(mu_);
          last_target_ = std::string(req.header.target());
          last_body_ = body.ok() ? *body : "";
          // The wait holds mu_, so Answer and Last block until it ends; a stalling test sets its
          // answer beforehand.
          if (stall_) (void)req.ctx.Wait(10s);
          httpd::Reply reply;
          reply.response.result(httpd::http::status::ok);
          reply.response.body() = answer_;
          return reply;
        }) {
    socket = dir_.path() + "/control.sock";
    auto listener = httpd::ListenUnix(socket);
    EXPECT_TRUE(listener.ok());
    // Serve returns an error value, so false means that it started.
    EXPECT_FALSE(server_.Serve(std::move(*listener)));
  }
  ~CannedDaemon() { server_.Close(); }

  void Answer(std::string body, bool stall = false) {
    base::MutexLock lock(mu_);
    answer_ = std::move(body);
    stall_ = stall;
  }
  std::pair<std::string, std::string> Last() {
    base::MutexLock lock(mu_);
    return {last_target_, last_body_};
  }

  std::string socket;

 private:
  testing_support::TempDir dir_;
  base::Mutex mu_;
  std::string answer_ GUARDED_BY(mu_);
  bool stall_ GUARDED_BY(mu_) = false;
  std::string last_target_ GUARDED_BY(mu_);
  std::string last_body_ GUARDED_BY(mu_);
  // Declared last and so destroyed first, while the members its handler uses still exist.
  httpd::Server server_;
};

const base::Context kBg = base::Context::Background();

TEST(Client, SendsThePathAndBody) {
  CannedDaemon d;
  d.Answer("{}");
  Client c(d.socket);
  EXPECT_FALSE(c.Call(kBg, "disconnect").error);
  // A call without a request sends the JSON text null, not an empty body.
  EXPECT_EQ(d.Last(), (std::pair<std::string, std::string>{"/disconnect", "null"}));
  Request r;
  r.Provider = "ipv6";
  EXPECT_FALSE(c.Call(kBg, "connect", json::ToValue(r)).error);
  // Unset fields are sent as empty strings and not left out.
  EXPECT_EQ(d.Last().second, R"({"provider":"ipv6","token":"","hostname":""})");
}

TEST(Client, ErrorAndCodeKeysBecomeErrors) {
  CannedDaemon d;
  Client c(d.socket);
  Status busy;
  busy.State = kStateConnecting;
  d.Answer(R"({"code":"y","error":"x","status":)" + json::Encode(busy) + "}\n");
  StatusResult r = c.Call(kBg, "connect");
  EXPECT_EQ(ErrorCode(r.error), "y");
  EXPECT_EQ(r.error.message(), "x");
  // The daemon did send a status here, but with an error the caller gets the zero one.
  EXPECT_EQ(r.status, Status{});

  d.Answer(R"({"error":"x"})");
  r = c.Call(kBg, "status");
  EXPECT_EQ(r.error.message(), "x");
  EXPECT_EQ(ErrorCode(r.error), "");

  // An empty object has neither error key nor status, and counts as a success with the zero
  // status.
  d.Answer(R"({})");
  r = c.Call(kBg, "status");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status, Status{});

  d.Answer(R"({"code":"connect_busy","error":"words","status":{}})");
  // The client builds this error from the answer's code and text, so it has to match
  // ErrConnectBusy without being the same object.
  EXPECT_TRUE(base::Is(c.Call(kBg, "connect").error, ErrConnectBusy));
}

TEST(Client, StatusIsDecodedLeniently) {
  CannedDaemon d;
  Client c(d.socket);
  // Neither the extra "future" key nor "generation" makes the decoding fail, and Generation keeps
  // its zero value.
  d.Answer(R"({"status":{"provider":"multiple","state":"connected","generation":4,"future":true}})");
  const StatusResult r = c.Call(kBg, "status");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.status.State, kStateConnected);
  EXPECT_EQ(r.status.Generation, 0u);
}

TEST(Client, BadAnswersAreInvalidResponses) {
  CannedDaemon d;
  Client c(d.socket);
  // In order: no JSON at all, an error of the wrong type, a status field of the wrong type, an
  // array in place of an object, and an answer over the limit. The last is cut at 65,537 bytes
  // inside its 70,000-byte string, so the JSON never closes.
  for (const std::string& body : {std::string("not json"), std::string(R"({"error":5})"),
                                  std::string(R"({"status":{"state":1}})"), std::string("[1]"),
                                  R"({"status":{},"pad":")" + std::string(70000, 'a') + R"("})"}) {
    d.Answer(body);
    const StatusResult r = c.Call(kBg, "status");
    EXPECT_TRUE(base::Is(r.error, ErrInvalidResponse)) << body.substr(0, 40) << ": " << r.error.message();
    EXPECT_EQ(r.error.message(), "invalid connector response");
  }
  // Only the first 65,537 bytes count: a complete answer followed by blanks is fine.
  d.Answer(R"({"status":{"state":"connected"}})" + std::string(70000, ' '));
  EXPECT_FALSE(c.Call(kBg, "status").error);
}

TEST(Client, NoDaemonIsServiceUnavailable) {
  testing_support::TempDir dir;
  // The directory exists but nothing listens at this path, so the connection itself fails.
  Client c(dir.path() + "/control.sock");
  const StatusResult r = c.Call(kBg, "ping");
  EXPECT_TRUE(base::Is(r.error, ErrServiceUnavailable));
  EXPECT_EQ(r.error.message(), "connector service unavailable");
}

TEST(Client, SilentDaemonIsCutOffAtTheLimit) {
  CannedDaemon d;
  d.Answer("{}", /*stall=*/true);
  Client c(d.socket);
  // The server stalls for up to 10 s, so returning within 3 s shows that the client's own limit
  // ended the call.
  c.CallLimit = 150ms;
  const auto start = base::SteadyClock::now();
  EXPECT_TRUE(base::Is(c.Call(kBg, "status").error, ErrServiceUnavailable));
  EXPECT_LT(base::SteadyClock::now() - start, 3s);

  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel.Cancel();
  // Back to a long limit, so that the cancelled context is what ends this call.
  c.CallLimit = 8000ms;
  EXPECT_TRUE(base::Is(c.Call(ctx, "status").error, ErrServiceUnavailable));
}

TEST(Client, CheckReturnsTheResult) {
  CannedDaemon d;
  Client c(d.socket);
  // The check's decoding ignores the "status" key beside it.
  d.Answer(R"({"check":{"provider":"ipv6","state":"ok","checkedAt":"2026-01-01T00:00:00Z","attempts":2},"status":{}})");
  const CheckOutcome r = c.Check(kBg, "ipv6");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.result.State, kCheckOK);
  EXPECT_EQ(r.result.Attempts, 2);
  EXPECT_EQ(d.Last(), (std::pair<std::string, std::string>{"/check", R"({"provider":"ipv6"})"}));
  // A check result sent along with a code is dropped: the caller gets the coded error and the zero
  // result.
  d.Answer(R"({"check":{"provider":"ipv6","state":"failed"},"code":"check_failed","error":"e"})");
  const CheckOutcome failed = c.Check(kBg, "ipv6");
  EXPECT_TRUE(base::Is(failed.error, ErrCheckFailed));
  EXPECT_EQ(failed.result, CheckResult{});
}

}  // namespace
}  // namespace connector
