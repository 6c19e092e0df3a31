// The SOCKS5 client against Debian's microsocks and against a scripted proxy, and the DSM probe
// through microsocks to the DSM stand-in's web API.
#include "provider/tailscale_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"
#include "httpd/server.h"
#include "standins/dsm/dsm.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace provider {
namespace {

using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();

// A loopback port that nothing listens on now.
int FreePort() {
  int port = 0;
  base::Result<base::UniqueFd> l = httpd::ListenLoopback(0, &port);
  return l.ok() ? port : 0;
}

bool Listening(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// microsocks on a loopback port, with extra arguments.
class Microsocks {
 public:
  explicit Microsocks(const testing_support::TempDir& dir, std::vector<std::string> extra = {}) : port_(FreePort()) {
    std::vector<std::string> args = {"-i", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<testing_support::Program>("/usr/bin/microsocks", args, std::vector<std::string>{},
                                                       dir.path());
    for (int i = 0; i < 200 && !Listening(port_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Microsocks() { ::kill(proc_->pid(), SIGTERM); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::unique_ptr<testing_support::Program> proc_;
};

// The DSM stand-in's web API on a loopback port, or any other handler.
class WebServer {
 public:
  explicit WebServer(httpd::Handler handler) : server_(std::move(handler)) {
    base::Result<base::UniqueFd> l = httpd::ListenLoopback(0, &port_);
    if (l.ok()) (void)server_.Serve(std::move(*l));
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  httpd::Server server_;
};

// A proxy that accepts one client, reads its greeting and request, then writes `reply`.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string reply) {
    base::Result<base::UniqueFd> l = httpd::ListenLoopback(0, &port_);
    listener_ = std::move(*l);
    thread_ = std::thread([this, reply = std::move(reply)] {
      base::UniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[512];
      if (::read(client.Get(), buf, 3) != 3) return;
      if (::write(client.Get(), "\x05\x00", 2) != 2) return;
      if (::read(client.Get(), buf, sizeof(buf)) <= 0) return;
      if (::write(client.Get(), reply.data(), reply.size()) < 0) return;
      std::this_thread::sleep_for(100ms);
    });
  }
  ~ScriptedProxy() { thread_.join(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  base::UniqueFd listener_;
  std::thread thread_;
};

TEST(SOCKS, TargetsAreCheckedFirst) {
  for (const std::string& target :
       std::vector<std::string>{"host", "host:0", "host:65536", "host:x", ":80", std::string(256, 'h') + ":80"}) {
    EXPECT_EQ(dialTailscaleSOCKS(kBg, "127.0.0.1:1", target).error(), ErrSOCKSTarget) << target;
  }
}

TEST(SOCKS, ThroughMicrosocks) {
  testing_support::TempDir dir;
  WebServer web([](httpd::Request&) { return httpd::PlainText(boost::beast::http::status::ok, "hello"); });
  Microsocks open(dir);
  base::Result<base::UniqueFd> conn = dialTailscaleSOCKS(kBg, open.Address(), web.Target());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(conn->Get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer(4096, '\0');
  ssize_t n = 0, got = 0;
  while ((n = ::read(conn->Get(), answer.data() + got, answer.size() - static_cast<size_t>(got))) > 0) got += n;
  EXPECT_NE(answer.find("hello"), std::string::npos);

  EXPECT_EQ(dialTailscaleSOCKS(kBg, open.Address(), "127.0.0.1:" + std::to_string(FreePort())).error(), ErrSOCKSRefused);
  Microsocks authenticated(dir, {"-u", "user", "-P", "secret"});
  EXPECT_EQ(dialTailscaleSOCKS(kBg, authenticated.Address(), web.Target()).error(), ErrSOCKSAuthentication);
  // Nobody at the proxy's address: the connect error as it is.
  const base::Error refused = dialTailscaleSOCKS(kBg, "127.0.0.1:" + std::to_string(FreePort()), web.Target()).error();
  EXPECT_NE(refused.message().find("connect"), std::string::npos) << refused.message();
}

TEST(SOCKS, RepliesAreConsumedExactly) {
  // A domain-name reply of length 10: exactly 10 + 2 further bytes belong to the proxy.
  const std::string http = "HTTP/1.1 200 OK\r\n";
  ScriptedProxy named(std::string("\x05\x00\x00\x03\x0a", 5) + "0123456789" + std::string("\x01\xbb", 2) + http);
  base::Result<base::UniqueFd> conn = dialTailscaleSOCKS(kBg, named.Address(), "node.ts.net:443");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  std::string rest(http.size(), '\0');
  ASSERT_EQ(::read(conn->Get(), rest.data(), rest.size()), static_cast<ssize_t>(http.size()));
  EXPECT_EQ(rest, http);

  ScriptedProxy odd(std::string("\x05\x00\x00\x02\x00\x00", 6));
  EXPECT_EQ(dialTailscaleSOCKS(kBg, odd.Address(), "node.ts.net:443").error(), ErrSOCKSReply);
}

TEST(DSMProbe, ThroughTheProxy) {
  testing_support::TempDir dir;
  Microsocks socks(dir);
  WebServer dsm(dsm_standin::WebAPI(dsm_standin::Config{}));
  EXPECT_FALSE(probeTailscaleDSM(kBg, socks.Address(), dsm.Base()));

  WebServer other([](httpd::Request&) {
    httpd::Reply r = httpd::PlainText(boost::beast::http::status::ok, "");
    r.response.body() = R"({"success":true,"data":{"SYNO.API.Auth":{"path":"other.cgi","minVersion":1,"maxVersion":7}}})";
    return r;
  });
  WebServer missing([](httpd::Request&) { return httpd::PlainText(boost::beast::http::status::not_found, "no"); });
  WebServer huge([](httpd::Request&) { return httpd::PlainText(boost::beast::http::status::ok, std::string(70000, 'x')); });
  struct Case {
    std::string base;
    const char* code;
    const char* message;
  } cases[] = {
      {other.Base(), "local_check_failed", "DSM response not verified"},
      {missing.Base(), "local_check_failed", "NAS-side service check failed"},
      {huge.Base(), "local_check_failed", "NAS-side service check failed"},
      {"http://127.0.0.1:" + std::to_string(FreePort()), "local_check_failed", "NAS-side service check failed"},
      {"::not a url", "not_connected", nullptr},
  };
  for (const Case& c : cases) {
    const base::Error err = probeTailscaleDSM(kBg, socks.Address(), c.base);
    EXPECT_EQ(base::ErrorCode(err), c.code) << c.base;
    if (c.message != nullptr) {
      EXPECT_EQ(err.message(), c.message) << c.base;
    }
  }
}

}  // namespace
}  // namespace provider
