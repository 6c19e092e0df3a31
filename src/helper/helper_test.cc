// The helper's status over real files and a real unix socket, row by row.
#include "helper/helper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fd.h"
#include "testing/unix_http.h"

namespace helper {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The digests are 64 characters each. Client and records both start from this value, so they match
// unless a test changes one.
Inventory Valid() {
  return {"Corvane", "1.4.0-0042", 1, std::string(64, 'a'), std::string(64, 'b')};
}

// A helper answering one health request on `path` in a child process running as `uid`, with
// `answer` made from the request.
class FakeHelper {
 public:
  // Binds in the parent and listens in the child, then waits for the child's byte, so a status
  // call made after construction finds a listening socket.
  FakeHelper(const std::string& path, uid_t uid, std::function<Json(const Json&)> answer) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy takes the terminating NUL too, so the path must be shorter than sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Binding before the fork leaves the socket file owned by the test's own user. With uid 65534
    // the file still passes the owner check and only the peer's credentials differ.
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::chmod(path.c_str(), 0600);
    auto ready = base::Pipe();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The peer's credentials are those of whoever listens.
      if (uid != 0 && ::setuid(uid) != 0) ::_exit(1);
      ::listen(fd.Get(), 4);
      // Sent after listen: from here the kernel queues a connection even if accept has not been
      // reached yet.
      [[maybe_unused]] ssize_t told = ::write(ready->second.Get(), "x", 1);
      const int c = ::accept(fd.Get(), nullptr, nullptr);
      std::string in;
      char buf[4096];
      // A request ends at its newline and may arrive in pieces; end of stream or a read error also
      // stops the loop.
      for (ssize_t n; in.find('\n') == std::string::npos && (n = ::read(c, buf, sizeof(buf))) > 0;) in.append(buf, static_cast<size_t>(n));
      const std::string out = answer(Json::parse(in)).dump() + "\n";
      [[maybe_unused]] ssize_t w = ::write(c, out.data(), out.size());
      ::_exit(0);
    }
    // With the parent's write end closed, a child that exits early makes the read return 0, which
    // fails the expectation instead of hanging.
    ready->second.Reset();
    char x;
    EXPECT_EQ(::read(ready->first.Get(), &x, 1), 1) << "the helper listens";
  }
  // The child may still be blocked in accept, so it is killed and then reaped. The socket file
  // stays on disk.
  ~FakeHelper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Owner stays 0 and PeerCheck stays as built, so the files made here pass only when the tests run
// as root, which setuid and chown need as well.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.ApprovalDir = dir.path() + "/approval";
    client.RuntimeDir = dir.path() + "/run";
  }
  // The temporary stream closes at the end of its statement, so the record is complete before
  // chmod. Rewriting a file keeps its old mode, so the chmod also brings a 0666 record back to
  // 0600.
  void Approve(const Json& record, mode_t mode = 0600) {
    fs::create_directories(client.ApprovalDir);
    fs::permissions(client.ApprovalDir, fs::perms(0755));
    std::ofstream(client.ApprovalDir + "/approval.json") << record.dump();
    ::chmod((client.ApprovalDir + "/approval.json").c_str(), mode);
  }
  Json Record(bool enabled = true) const {
    Json inv = Json::parse(json::Encode(Valid()));
    return {{"inventory", inv}, {"enabled", enabled}};
  }
  // Permissions are set explicitly because the umask would otherwise shape them.
  void Runtime() {
    fs::create_directories(client.RuntimeDir);
    fs::permissions(client.RuntimeDir, fs::perms(0755));
  }
  std::pair<std::string, std::string> Now() {
    const State s = client.Status(base::Context::Background());
    return {s.StateName, s.Reason};
  }

  testing_support::TempDir dir;
  Client client{Valid()};
};

// The approval directory does not exist, yet the reason is "not-requested", not
// "approval-missing": an empty inventory is settled before any path is looked at.
TEST(HelperStatus, TheBuildsEmptyInventoryReadsNothing) {
  Client none{Inventory{}};
  none.ApprovalDir = "/nonexistent/approval";
  const State s = none.Status(base::Context::Background());
  EXPECT_EQ(json::Encode(s), R"({"state":"not-enabled","reason":"not-requested","packageRunning":"unknown","scheduler":"not-probed"})");
  EXPECT_EQ(Client{Valid()}.ApprovalDir, "/var/lib/velmora-Corvane");
  EXPECT_EQ(Client{Valid()}.RuntimeDir, "/run/velmora-helper-Corvane");
}

// Each step builds on the files the previous one left, so the order matters: approval first, then
// the runtime directory, then the socket.
TEST_F(HelperTest, RecordsAndDirectories) {
  using P = std::pair<std::string, std::string>;
  Inventory bad = Valid();
  bad.Version = "1.4";
  Client invalid{bad};
  EXPECT_EQ(invalid.Status(base::Context::Background()).Reason, "invalid-inventory");

  EXPECT_EQ(Now(), (P{"needs-approval", "approval-missing"}));
  Approve(Record(), 0666);
  EXPECT_EQ(Now(), (P{"incompatible", "untrusted-approval"}));
  // One unknown member spoils an otherwise valid record, with the same reason as a bad mode.
  Json extra = Record();
  extra["x"] = 1;
  Approve(extra);
  EXPECT_EQ(Now(), (P{"incompatible", "untrusted-approval"}));
  // Being disabled wins over the residual flag, which then shows only as Cleanup; the same flag on
  // an enabled record below yields "failed".
  Json off = Record(false);
  off["residual"] = true;
  Approve(off);
  const State disabled = client.Status(base::Context::Background());
  EXPECT_EQ((P{disabled.StateName, disabled.Reason}), (P{"not-enabled", "disabled"}));
  EXPECT_EQ(disabled.Cleanup, "required");
  // A valid record for 1.4.1-0043 while the client serves 1.4.0-0042.
  Json other = Record();
  other["inventory"]["version"] = "1.4.1-0043";
  Approve(other);
  EXPECT_EQ(Now(), (P{"incompatible", "inventory-mismatch"}));
  Json residual = Record();
  residual["residual"] = true;
  Approve(residual);
  EXPECT_EQ(Now(), (P{"failed", "incomplete-transition"}));

  Approve(Record());
  EXPECT_EQ(Now(), (P{"stopped", "runtime-missing"}));
  Runtime();
  fs::permissions(client.RuntimeDir, fs::perms(0777));
  EXPECT_EQ(Now(), (P{"incompatible", "untrusted-runtime"}));
  fs::permissions(client.RuntimeDir, fs::perms(0755));
  EXPECT_EQ(Now(), (P{"stopped", "runtime-missing"}));
  std::ofstream(client.RuntimeDir + "/helper.sock") << "not a socket";
  EXPECT_EQ(Now(), (P{"incompatible", "untrusted-socket"}));
  // bind fails on a path that already exists, so the plain file has to go before the next helper
  // starts.
  fs::remove(client.RuntimeDir + "/helper.sock");
  // A socket nobody listens on any more.
  { FakeHelper gone(client.RuntimeDir + "/helper.sock", 0, [](const Json& j) { return j; }); }
  // The dead helper's socket file is still there, so the reason differs from that of a missing
  // one.
  EXPECT_EQ(Now(), (P{"stopped", "runtime-not-listening"}));

  // Owned by another account: nothing of it is trusted.
  ASSERT_EQ(::chown(client.ApprovalDir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Now(), (P{"incompatible", "untrusted-approval"}));
}

TEST_F(HelperTest, Handshakes) {
  using P = std::pair<std::string, std::string>;
  Approve(Record());
  Runtime();
  const std::string sock = client.RuntimeDir + "/helper.sock";
  // The healthy answer returns the request's own inventory and nonce; most cases below alter one
  // member of it.
  const auto echo = [](const Json& req) { return Json{{"inventory", req["inventory"]}, {"nonce", req["nonce"]}, {"ok", true}}; };
  struct Case {
    const char* name;
    uid_t uid;
    std::function<Json(const Json&)> answer;
    P want;
  } cases[] = {
      {"live", 0, echo, {"ready", "live-handshake"}},
      {"another nonce", 0,
       [&](const Json& req) {
         Json a = echo(req);
         a["nonce"] = std::string(64, '0');
         return a;
       },
       {"incompatible", "handshake-mismatch"}},
      {"another inventory", 0,
       [&](const Json& req) {
         Json a = echo(req);
         // The client's inventory has protocol 1, so 2 alone breaks the match.
         a["inventory"]["protocol"] = 2;
         return a;
       },
       {"incompatible", "handshake-mismatch"}},
      {"refused", 0,
       [&](const Json& req) {
         Json a = echo(req);
         // Inventory and nonce still match, so this counts as the right helper reporting ill
         // health, not as a mismatch.
         a["ok"] = false;
         return a;
       },
       {"failed", "health-refused"}},
      {"an unknown member", 0,
       [&](const Json& req) {
         Json a = echo(req);
         a["extra"] = 1;
         return a;
       },
       {"failed", "invalid-handshake"}},
      {"a peer that is not root", 65534, echo, {"incompatible", "untrusted-peer"}},
  };
  for (const Case& c : cases) {
    // The previous case's socket file outlives its helper and would make bind fail; in the first
    // round there is nothing to remove, which is no error.
    fs::remove(sock);
    // A helper answers a single connection, so each case gets a new one, ended when the iteration
    // leaves its scope.
    FakeHelper helper(sock, c.uid, c.answer);
    EXPECT_EQ(Now(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace helper
