/*
 * Drives the server end to end over a real unix socket: a test starts it with its own handler and
 * options, writes raw HTTP bytes from a plain client socket and matches the raw text that comes
 * back. Handlers run on the server's threads, so what they share with the test body is atomic or
 * held under a mutex. Time bounds sit below the client's own waiting time or the handler's, so
 * that meeting them shows the server acted by itself. The thread reuse tests also compare the
 * process's thread count with one taken before the server started.
 */
#include "httpd/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace httpd {
namespace {

using namespace std::chrono_literals;

// Gives each test a fresh temporary directory, so socket paths do not collide between tests or
// parallel runs. The client helpers work on raw descriptors and text, with no HTTP library between
// the test and the bytes.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-httpd-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, hence the writable string.
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/s.sock";
  }
  void TearDown() override {
    // The pointer is null if Start() was not reached; a test that already closed the server is
    // fine too, since Close() may be repeated.
    if (server_) server_->Close();
    std::filesystem::remove_all(dir_);
  }

  void Start(Handler handler, ServerOptions options = {}) {
    server_ = std::make_unique<Server>(std::move(handler), std::move(options));
    // The socket is already listening when ListenUnix returns, so a Dial() straight after Start()
    // can connect before any server thread accepts.
    auto listener = ListenUnix(path_);
    ASSERT_TRUE(listener.ok());
    ASSERT_FALSE(server_->Serve(std::move(*listener)));
  }

  base::UniqueFd Dial() {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroing the address leaves the copied path null-terminated.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  }

  // Sends `bytes` and reads until the server closes or `wait` passes.
  std::string Exchange(int fd, const std::string& bytes, std::chrono::milliseconds wait = 5000ms) {
    // Empty `bytes` means read only, for a request that was sent earlier.
    if (!bytes.empty()) {
      // MSG_NOSIGNAL turns a connection the server has closed into a failed expectation instead of
      // a SIGPIPE that kills the test process.
      EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    std::string out;
    // One deadline covers the whole exchange, so an answer arriving in pieces does not extend the
    // wait.
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      // Zero is the server's close and a negative value an error. Both return what was collected,
      // just as a timeout does, so tests that must tell them apart measure the elapsed time.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  std::string dir_, path_;
  std::unique_ptr<Server> server_;
};

// The brackets make an empty body visible as "[]" and show where a cut body ends. A failed read
// still answers 200, with "error" as its body.
Handler Echo(size_t limit) {
  return [limit](Request& req) {
    auto body = req.body.ReadUpTo(limit);
    Reply reply;
    reply.response.result(http::status::ok);
    reply.response.body() = body.ok() ? "[" + *body + "]" : "error";
    return reply;
  };
}

TEST_F(ServerTest, ReadsLengthAndChunkedBodiesUpToTheLimit) {
  Start(Echo(5));
  auto fd = Dial();
  // Three requests go out in one send on one connection. The second body is 3 + 4 = 7 bytes in two
  // chunks; with a limit of 5 the handler gets "abcde", and "fg" must be discarded before the
  // third request can be parsed. That one asks for the close that ends the exchange early.
  std::string out = Exchange(fd.Get(),
                             "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                             "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"
                             "POST /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
                             2000ms);
  EXPECT_NE(out.find("[abc]"), std::string::npos) << out;
  EXPECT_NE(out.find("[abcde]"), std::string::npos) << out;  // the rest stays unread, then drained
  EXPECT_NE(out.find("[]"), std::string::npos) << out;
}

TEST_F(ServerTest, SlowHeadersAreCutOff) {
  ServerOptions options;
  options.header_timeout = 100ms;
  Start(Echo(10), options);
  auto fd = Dial();
  const auto start = std::chrono::steady_clock::now();
  // The blank line that ends the headers is missing, so the request stays incomplete.
  const std::string out = Exchange(fd.Get(), "POST / HTTP/1.1\r\nHost: x\r\n", 5000ms);
  EXPECT_EQ(out, "");
  // Below the client's 5000ms wait, so the server must have closed the connection, and no more
  // than the default header timeout, so the 100ms option must have taken effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
}

TEST_F(ServerTest, MalformedRequestGets400) {
  Start(Echo(10));
  auto fd = Dial();
  const std::string out = Exchange(fd.Get(), "NOT HTTP AT ALL\r\n\r\n");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out;
}

TEST_F(ServerTest, HandlerFailureDoesNotCrashTheServer) {
  Start([](Request& req) -> Reply {
    // An exception that escaped a server thread would terminate the whole process, so reaching the
    // second connection is part of the check.
    if (req.header.target() == "/throw") throw std::runtime_error("boom");
    return PlainText(http::status::ok, "fine");
  });
  auto fd = Dial();
  EXPECT_EQ(Exchange(fd.Get(), "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 500", 0), 0u);
  auto again = Dial();
  const std::string out = Exchange(again.Get(), "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("fine\n"), std::string::npos);
  EXPECT_NE(out.find("text/plain; charset=utf-8"), std::string::npos);
}

TEST_F(ServerTest, AfterWriteRunsOnceTheResponseIsOut) {
  std::atomic<int> after{0};
  Start([&](Request&) {
    Reply reply = PlainText(http::status::ok, "bye");
    reply.after_write = [&] { ++after; };
    return reply;
  });
  auto fd = Dial();
  const std::string out = Exchange(fd.Get(), "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("bye"), std::string::npos);
  // The exchange ends at the server's close, so this relies on after_write having run before the
  // connection is closed, not merely soon after the response was sent.
  EXPECT_EQ(after, 1);
}

TEST_F(ServerTest, CloseEndsOpenConnectionsAndCancelsHandlers) {
  std::atomic<bool> entered{false};
  Start([&](Request& req) {
    entered = true;
    (void)req.ctx.Wait(60s);  // a long operation that honours cancellation
    return PlainText(http::status::ok, req.ctx.Err() ? "canceled" : "done");
  });
  auto idle = Dial();
  auto busy = Dial();
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Sent directly, because Exchange() would sit waiting for an answer while the handler is
  // blocked.
  ASSERT_EQ(::send(busy.Get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Close() must find the handler already running, or its cancellation would not be tested; this
  // waits about two seconds at least before giving up.
  for (int i = 0; i < 2000 && !entered; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  const auto start = std::chrono::steady_clock::now();
  server_->Close();
  // Far below the handler's 60s wait, so Close() can return this soon only if the context was
  // cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(Exchange(idle.Get(), "", 1000ms), "");
  server_->Close();  // repeatable
}

TEST_F(ServerTest, ABodyThatStopsComingFailsItsReadAtTheBodyTimeout) {
  ServerOptions options;
  options.body_timeout = 100ms;
  Start(Echo(100), options);
  // The bodies stop after 3 of 10 bytes, after a whole chunk but before the final zero chunk, and
  // before the first byte. All stay under Echo's limit of 100, so the read cannot finish by
  // reaching it.
  struct Case {
    std::string request;  // sent, and then nothing more
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"},
  };
  for (const Case& c : cases) {
    auto fd = Dial();
    const auto start = std::chrono::steady_clock::now();
    const std::string out = Exchange(fd.Get(), c.request, 3000ms);
    // The requests do not ask for a close and the client would wait 3000ms, so the server has to
    // end the connection itself after the failed read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms) << c.request;
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    EXPECT_NE(out.find("\r\n\r\nerror"), std::string::npos) << out;  // the handler saw the failed read
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  Start(Echo(100));
  auto fd = Dial();
  const std::string interim = Exchange(
      fd.Get(), "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", 500ms);
  // Exact equality shows that no final response precedes the body. The server is still waiting for
  // it, so this exchange ends by its 500ms wait and the same connection then carries the body.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  const std::string out = Exchange(fd.Get(), "abc", 500ms);
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  EXPECT_NE(out.find("[abc]"), std::string::npos) << out;

  // Without the expectation nothing interim is sent; a body already there is simply read.
  auto plain = Dial();
  const std::string direct =
      Exchange(plain.Get(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz", 500ms);
  EXPECT_EQ(direct.find("100 Continue"), std::string::npos) << direct;
  EXPECT_NE(direct.find("[xyz]"), std::string::npos) << direct;
}


// The threads of this test process.
size_t ThreadCount() {
  size_t n = 0;
  // Linux lists one entry per thread here, the calling thread included.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ServerTest, LongRequestsHoldUpNoOtherConnection) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> held{0};
  ServerOptions options;
  options.spare_threads = 1;  // every held request needs a thread of its own
  Start(
      [&](Request& req) {
        if (req.header.target() == "/hold") {
          ++held;
          std::unique_lock<std::mutex> lock(mu);
          // The predicate catches a release that came before this wait began, and the 10s limit
          // keeps a failed test from blocking the handler for good.
          cv.wait_for(lock, 10s, [&] { return release; });
          return PlainText(http::status::ok, "released");
        }
        return PlainText(http::status::ok, "quick");
      },
      options);
  const std::string hold = "POST /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<base::UniqueFd> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(Dial());
    ASSERT_EQ(::send(holders.back().Get(), hold.data(), hold.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hold.size()));
    // Each request must be inside its handler before the next is sent, so the three really
    // overlap.
    for (int k = 0; k < 2000 && held < i + 1; ++k) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(held, i + 1) << "held request " << i << " never reached its handler";
  }
  for (int i = 0; i < 5; ++i) {
    auto fd = Dial();
    const auto start = std::chrono::steady_clock::now();
    const std::string out = Exchange(fd.Get(), "POST /q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3000ms);
    EXPECT_NE(out.find("quick"), std::string::npos) << "request " << i << ": " << out;
    // Well under the 10s hold, so a quick request cannot have waited for a held one to time out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  }
  {
    // Changing the flag under the mutex prevents a handler from missing the notification between
    // testing the predicate and going to sleep.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& fd : holders) EXPECT_NE(Exchange(fd.Get(), "", 3000ms).find("released"), std::string::npos);
}

TEST_F(ServerTest, ConnectionsInARowReuseThreadsAndSparesEndWhenIdle) {
  std::mutex mu;
  std::set<long> threads;  // kernel thread ids that served a request
  ServerOptions options;
  options.spare_threads = 2;
  options.spare_idle = 200ms;
  // ThreadSanitizer's runtime starts a thread of its own with the first thread the process
  // creates: one started and joined first keeps it out of the counts below.
  std::thread([] {}).join();
  const size_t before = ThreadCount();
  Start(
      [&](Request&) {
        std::lock_guard<std::mutex> lock(mu);
        threads.insert(::syscall(SYS_gettid));
        return PlainText(http::status::ok, "ok");
      },
      options);
  // Asking for a close puts each request on a connection of its own, which is what the thread
  // count is about.
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    auto fd = Dial();
    ASSERT_NE(Exchange(fd.Get(), request).find("\r\n\r\nok"), std::string::npos) << "connection " << i;
    // The client has its answer a moment before the thread that served it waits again: without
    // this pause the next connection finds it busy and another thread is started.
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    // Two threads take turns; a loaded machine may add a few, a thread per connection twenty.
    EXPECT_LT(threads.size(), 10u) << "a thread per connection";
  }
  // The spares end once idle; one thread keeps waiting and still answers.
  size_t now = ThreadCount();
  // Allows up to about 3s for spares that should end after 200ms idle.
  for (int i = 0; i < 300 && now > before + 1; ++i) {
    std::this_thread::sleep_for(10ms);
    now = ThreadCount();
  }
  EXPECT_EQ(now, before + 1);
  auto fd = Dial();
  EXPECT_NE(Exchange(fd.Get(), request).find("\r\n\r\nok"), std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  server_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Close() waits for its threads, so the count must be back at the baseline at once, without
  // polling.
  EXPECT_EQ(ThreadCount(), before);
}

TEST_F(ServerTest, SparesThatEndTogetherLeaveOneWaiting) {
  // Eight requests held and let go at once return their threads to waiting at the same
  // moment, and all but one end together a millisecond later: one must stay on the listener.
  std::mutex mu;
  std::condition_variable cv;
  int round = 0;
  std::atomic<int> held{0};
  ServerOptions options;
  options.spare_threads = 8;
  options.spare_idle = 1ms;
  std::thread([] {}).join();
  const size_t before = ThreadCount();
  Start(
      [&](Request& req) {
        if (req.header.target() == "/hold") {
          std::unique_lock<std::mutex> lock(mu);
          // The round is read before `held` is raised, and the lock is kept until the wait begins.
          // Once the test sees 8, all eight handlers have noted the old round, and one increment
          // releases them together. A counter needs no reset between rounds, unlike a flag.
          const int mine = round;
          ++held;
          cv.wait_for(lock, 10s, [&] { return round != mine; });
        }
        return PlainText(http::status::ok, "ok");
      },
      options);
  const std::string hold = "POST /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string quick = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int r = 0; r < 15; ++r) {
    held = 0;
    std::vector<base::UniqueFd> holders;
    for (int i = 0; i < 8; ++i) {
      holders.push_back(Dial());
      ASSERT_EQ(::send(holders.back().Get(), hold.data(), hold.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hold.size()));
    }
    for (int k = 0; k < 5000 && held < 8; ++k) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(held, 8) << "round " << r;
    {
      std::lock_guard<std::mutex> lock(mu);
      ++round;
    }
    cv.notify_all();
    for (auto& fd : holders) ASSERT_NE(Exchange(fd.Get(), "", 3000ms).find("\r\n\r\nok"), std::string::npos) << "round " << r;
    // Twenty times the 1ms idle limit, so surplus spares have had time to end before the count is
    // taken.
    std::this_thread::sleep_for(20ms);
    ASSERT_GT(ThreadCount(), before) << "round " << r << ": no thread waits for connections";
    auto fd = Dial();
    // A connection can succeed from the listen queue alone; an answer proves that a thread still
    // accepts.
    ASSERT_NE(Exchange(fd.Get(), quick, 3000ms).find("\r\n\r\nok"), std::string::npos) << "round " << r;
  }
}

}  // namespace
}  // namespace httpd
