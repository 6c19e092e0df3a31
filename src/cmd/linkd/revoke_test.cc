// The revoke action: through the real program where no timing matters, in-process where a
// daemon that never lets go is waited for.
#include "cmd/linkd/revoke.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/file.h"
#include "connector/client.h"
#include "connector/private_file.h"
#include "httpd/server.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace linkd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::Program;
using testing_support::ReadFile;

// Compared as whole text, so key order and the null bindings count too.
const std::string kDisabledIPv6 = R"({"provider":"ipv6","enabled":false,"portBindings":null})";
// The closing brace must stay the last character: ABadDemoStateFailsAfterTheProvidersAreOff cuts
// it off to append another key.
const std::string kDemoOn =
    R"({"schema":1,"provider":"fake","connection":{"connected":true,"shareUrl":"https://share.example.invalid/share/example"}})";

class RevokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // LINKD_BINARY must be set, since a std::string cannot be assigned a null pointer.
    binary_ = std::getenv("LINKD_BINARY");
    var_ = dir_.path() + "/var";
    paths_ = Paths::From(dir_.path() + "/target", var_);
    // This also brings var_ into being, where tests write connection.json without creating the
    // directory themselves.
    ASSERT_FALSE(base::MakePrivateDir(paths_.data));
  }
  testing_support::ProgramResult Linkd(const std::string& action) {
    return testing_support::RunProgram(binary_, {action, paths_.target, var_}, {"PATH=/usr/bin:/bin"}, dir_.path());
  }
  // Every file below the data directory but the lock, with its content.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(var_)) {
      // Taking the lock can create its file, so it is left out of the comparison. Sockets and
      // directories are not regular files and do not show up either.
      if (e.is_regular_file() && e.path() != paths_.lock) files[e.path().string()] = ReadFile(e.path().string());
    }
    return files;
  }
  // Short enough for the waits to run out within a test: at most about 50 disconnect requests, and
  // 50 ms of pauses for the lock. The sign-out limit keeps its default, as the tests using this
  // fail before any sign-out.
  static RevokeTiming Quick() {
    RevokeTiming t;
    t.disconnect_limit = 1000ms;
    t.disconnect_pause = 20ms;
    t.lock.rounds = 5;
    t.lock.pause = 10ms;
    return t;
  }

  testing_support::TempDir dir_;
  std::string binary_, var_;
  Paths paths_;
};

TEST_F(RevokeTest, WithoutADaemon) {
  std::ofstream(var_ + "/connection.json") << kDemoOn;
  const testing_support::ProgramResult r = Linkd("revoke");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Neither provider file existed beforehand, so revoking writes an explicit disabled state even
  // for providers that were never set up.
  EXPECT_EQ(ReadFile(paths_.data + "/connections/ipv6/provider.json"), kDisabledIPv6);
  EXPECT_EQ(ReadFile(paths_.data + "/provider.json"), R"({"provider":"cloudflare","enabled":false,"portBindings":null})");
  EXPECT_EQ(ReadFile(var_ + "/connection.json"),
            R"({"schema":1,"provider":"fake","connection":{"connected":false,"shareUrl":""}})");
  EXPECT_TRUE(base::LockFile(paths_.lock).ok()) << "the lock is released";
}

TEST_F(RevokeTest, SomethingElseWhereTheSocketShouldBe) {
  // The plain file comes first; the second pass removes it and puts a directory in its place.
  for (const bool directory : {false, true}) {
    if (directory) {
      fs::remove(paths_.socket);
      fs::create_directory(paths_.socket);
    } else {
      std::ofstream(paths_.socket) << "not a socket";
    }
    const auto before = Files();
    const testing_support::ProgramResult r = Linkd("revoke");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string(kFailureLine) + "\n");
    // The program prints only its general failure line, so the exact error is checked by a second
    // run in this process.
    EXPECT_EQ(RevokeAction(paths_, Quick()), ErrUnexpectedControlSocket);
    EXPECT_EQ(Files(), before) << "nothing touched";
    // Files() ignores directories, so an empty one left behind would show only here.
    EXPECT_FALSE(fs::exists(paths_.data + "/connections"));
  }
}

TEST_F(RevokeTest, ADaemonIsDisconnectedAndEndedFirst) {
  Program serve(binary_, {"serve", paths_.target, var_}, {"PATH=/usr/bin:/bin"}, dir_.path());
  const connector::Client client(paths_.socket);
  // Waits for an answer, up to 500 pings 10 ms apart, so that revoke meets a running daemon and
  // does not take the lock before it.
  for (int i = 0; i < 500 && client.Call(base::Context::Background(), "ping").error; ++i) std::this_thread::sleep_for(10ms);
  const testing_support::ProgramResult r = Linkd("revoke");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Exit code 0 shows the daemon left by the shutdown request and was not killed.
  EXPECT_EQ(serve.Wait(10s).exit_code, 0) << "the daemon ended";
  EXPECT_FALSE(fs::exists(paths_.socket));
  EXPECT_EQ(ReadFile(paths_.data + "/connections/ipv6/provider.json"), kDisabledIPv6);
  EXPECT_EQ(ReadFile(paths_.data + "/ipv6.json"), R"({"schema":1,"enabled":false,"confirmExposure":false,"mappings":null})");
}

TEST_F(RevokeTest, ALockThatNeverComesFreeChangesNothing) {
  // The test holds the lock itself with no socket present, so RevokeAction skips the disconnect
  // and goes straight to waiting. This relies on LockFile refusing a second taker within the same
  // process.
  base::Result<base::UniqueFd> held = base::LockFile(paths_.lock);
  ASSERT_TRUE(held.ok());
  const auto before = Files();
  EXPECT_EQ(RevokeAction(paths_, Quick()), ErrDaemonLockHeld);
  EXPECT_EQ(Files(), before);
}

// A daemon whose providers stay "disconnecting": no revocation, and the daemon is not asked
// to shut down.
TEST_F(RevokeTest, ConnectionsThatNeverStop) {
  // Together with the listener below, this makes the test look like a running daemon: the lock is
  // held and the socket answers.
  base::Result<base::UniqueFd> held = base::LockFile(paths_.lock);
  ASSERT_TRUE(held.ok());
  std::vector<std::string> asked;
  // Guards asked, which the server's handler fills while the test goes on.
  base::Mutex mu;
  httpd::Server daemon([&](httpd::Request& req) {
    {
      base::MutexLock lock(mu);
      asked.emplace_back(req.header.target());
    }
    httpd::Reply reply = httpd::PlainText(boost::beast::http::status::ok, "");
    reply.response.set(boost::beast::http::field::content_type, "application/json");
    // This state never changes, so disconnectAndWait keeps asking until its 1000 ms limit ends.
    reply.response.body() = R"({"status":{"provider":"ipv6","state":"disconnecting"}})";
    return reply;
  });
  base::Result<base::UniqueFd> listener = httpd::ListenUnix(paths_.socket);
  ASSERT_TRUE(listener.ok());
  ASSERT_FALSE(daemon.Serve(std::move(*listener)));
  const auto before = Files();
  EXPECT_EQ(RevokeAction(paths_, Quick()), ErrConnectionsDidNotStop);
  EXPECT_EQ(Files(), before);
  base::MutexLock lock(mu);
  // Two or more requests show that the disconnect was repeated; the count below shows that no
  // "/shutdown" was among them.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/disconnect"), static_cast<long>(asked.size()));
}

TEST_F(RevokeTest, ABadDemoStateFailsAfterTheProvidersAreOff) {
  // Still valid JSON, but with a top-level key the demo state does not have: the final brace is
  // cut and `,"extra":1}` takes its place.
  const std::string bad = kDemoOn.substr(0, kDemoOn.size() - 1) + R"(,"extra":1})";
  std::ofstream(var_ + "/connection.json") << bad;
  const testing_support::ProgramResult r = Linkd("revoke");
  EXPECT_EQ(r.exit_code, 1);
  // The provider is already disabled although the action failed, because the demo state is handled
  // last; its file keeps the rejected content.
  EXPECT_EQ(ReadFile(paths_.data + "/connections/ipv6/provider.json"), kDisabledIPv6);
  EXPECT_EQ(ReadFile(var_ + "/connection.json"), bad);
}

}  // namespace
}  // namespace linkd
