// The authenticator against DSM's session CGI stand-in, run for real.
#include "dsm/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "dsm/command.h"
#include "dsm/errors.h"
#include "testing/unix_http.h"

namespace dsm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::json::OrderedValue;

// An empty cookie or token leaves its header out altogether, rather than sending it empty.
api::Request Req(const std::string& cookie, const std::string& token = "", const std::string& remote = "192.0.2.7:51000") {
  api::Request r;
  if (!cookie.empty()) r.header.set("Cookie", cookie);
  if (!token.empty()) r.header.set("X-SYNO-TOKEN", token);
  r.remoteAddr = remote;
  return r;
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* cgi = std::getenv("DSM_AUTH_CGI");
    ASSERT_NE(cgi, nullptr);
    program = dir.path() + "/authenticate.cgi";
    fs::copy_file(cgi, program);
    auth.Program = program;
    auth.Timeout = 2s;
    auth.isAdministrator = [this](const base::Context&, const std::string& user) -> base::Result<bool> {
      ++admin_checks;
      return user == "admin";
    };
  }
  // The stand-in's answer: its sessions, or a scripted reply.
  void Answer(const OrderedValue& config) { std::ofstream(program + ".json") << base::json::Dump(config); }
  // Scripts a fixed reply with an exit status, or a hang, and leaves the session list empty.
  void Script(const std::string& output, int status = 0, bool hang = false) {
    Answer({{"hostname", "nas"},
            {"sessions", OrderedValue::array()},
            {"script", {{"output", output}, {"exitStatus", status}, {"hang", hang}}}});
  }

  testing_support::TempDir dir;
  std::string program;
  Authenticator auth;
  std::atomic<int> admin_checks{0};
};

TEST_F(AuthTest, SessionsAndAnswers) {
  // No cookie: refused before anything runs.
  std::atomic<int> runs{0};
  // A copy with its own `run`, so that the count shows whether the CGI would have been started.
  Authenticator counting = auth;
  counting.run = [&runs](const base::Context&, const std::string&, const std::vector<std::string>&) -> base::Result<std::string> {
    ++runs;
    return std::string("admin\n");
  };
  EXPECT_EQ(counting.Authenticate(Req("")).error(), ErrNoSession);
  EXPECT_EQ(runs, 0);

  Answer({{"hostname", "nas"}, {"sessions", {{{"id", "S1"}, {"token", "T1"}, {"account", "admin"}}}}});
  base::Result<api::Identity> who = auth.Authenticate(Req("id=S1", "T1"));
  ASSERT_TRUE(who.ok()) << who.error().message();
  EXPECT_EQ(who->User, "admin");
  EXPECT_TRUE(who->Admin);
  // The cookie is right and only the token is wrong: the cookie alone must not sign anyone in.
  EXPECT_EQ(auth.Authenticate(Req("id=S1", "wrong")).error(), ErrNoSession);

  // The table separates two kinds of refusal. 1,027 bytes exceed the output limit, so DSM counts
  // as not having answered; 1,025 letters and a line feed fit the limit of 1,026, but the name is
  // one byte too long, which means no session.
  struct Case {
    const char* name;
    std::string output;
    int status;
    const char* user;  // "" when refused
    bool no_session;   // refused as no session (otherwise: DSM did not answer)
  } cases[] = {
      {"carriage return", "alice\r\n", 0, "alice", false},
      {"no line feed", "alice", 0, "alice", false},
      {"leading blank", " alice\n", 0, "", true},
      {"a slash", "al/ice\n", 0, "", true},
      {"empty", "", 0, "", true},
      {"exit 1", "alice\n", 1, "", true},
      {"1,027 bytes", std::string(1027, 'a'), 0, "", false},
      {"1,026 bytes, a name too long", std::string(1025, 'a') + "\n", 0, "", true},
  };
  for (const Case& c : cases) {
    Script(c.output, c.status);
    base::Result<api::Identity> r = auth.Authenticate(Req("id=S1", "T1"));
    if (*c.user != '\0') {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->User, c.user) << c.name;
      EXPECT_FALSE(r->Admin);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    // Plain equality matches only the bare error, so a wrapped "run ..." failure counts as DSM not
    // answering.
    EXPECT_EQ(r.error() == ErrNoSession, c.no_session) << c.name << ": " << r.error().message();
  }
  Script(std::string(1027, 'a'));
  // The cause has to survive the wrapping, so that callers can still recognise it.
  EXPECT_TRUE(base::Is(auth.Authenticate(Req("id=S1")).error(), ErrOutputLimit));
}

TEST_F(AuthTest, ADSMThatDoesNotAnswerIsNotASignOut) {
  // Killed at the time limit: DSM never answered, so the request may be tried again.
  Script("alice\n", 0, true);
  // Shortened from the fixture's 2 s, since this call is meant to run into the limit.
  auth.Timeout = 300ms;
  const base::Error slow = auth.Authenticate(Req("id=S1")).error();
  EXPECT_NE(slow, ErrNoSession);
  EXPECT_TRUE(base::Is(slow, ErrKilled)) << slow.message();
  // rfind with position 0 is a prefix test: the message must begin with the program's path,
  // followed by the cause.
  EXPECT_EQ(slow.message().rfind("run " + program + ": ", 0), 0u) << slow.message();
  // No program at all.
  auth.Program = dir.path() + "/missing.cgi";
  const base::Error missing = auth.Authenticate(Req("id=S1")).error();
  EXPECT_NE(missing, ErrNoSession);
  EXPECT_EQ(missing.message().rfind("run " + auth.Program + ": ", 0), 0u) << missing.message();
  // Neither failure produced a name, so the administrator check must not have been reached.
  EXPECT_EQ(admin_checks, 0);
}

// The header values pass through unchanged, even the line feed in the cookie; only the query is
// escaped: the blank becomes "+", "/" becomes %2F, "+" becomes %2B and the two bytes of the
// accented letter become %C3%A9. The address loses its brackets and port.
TEST(SessionEnv, ExactlyFiveEntriesWithTheTokenEscaped) {
  const std::string cookie = "id=a b\nc; \xc3\xa9=1";
  EXPECT_EQ(sessionEnv(Req(cookie, "t k/+\xc3\xa9", "[2001:db8::1]:443"), cookie),
            (std::vector<std::string>{"REQUEST_METHOD=GET", "HTTP_COOKIE=" + cookie, "HTTP_X_SYNO_TOKEN=t k/+\xc3\xa9",
                                      "QUERY_STRING=SynoToken=t+k%2F%2B%C3%A9", "REMOTE_ADDR=2001:db8::1"}));
  // An address without a port is kept whole.
  EXPECT_EQ(sessionEnv(Req("c", "", "192.0.2.7"), "c").back(), "REMOTE_ADDR=192.0.2.7");
  // Without a token the query entry is still there, with an empty value; index 3 is its place in
  // the list.
  EXPECT_EQ(sessionEnv(Req("c", "", "192.0.2.7:80"), "c")[3], "QUERY_STRING=SynoToken=");
}

TEST(Principals, Rules) {
  // The lengths sit on either side of the 1,024-byte limit. The literal with the C1 control is
  // split in two because "b" is a hex digit and would otherwise be read as part of the escape.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"admin", true},
      {"Jos\xc3\xa9 M", true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {"", false},
      {" admin", false},
      {"admin ", false},
      {"admin\xc2\xa0", false},     // a no-break space at the end
      {"a<b", false},
      {"a>b", false},
      {"a/b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85" "b", false},     // a C1 control
      {"a\xff", false},             // not UTF-8
      {"a\xed\xa0\x80", false},     // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(validPrincipal(c.text), c.ok) << c.text;
}

TEST(Privileges, InputsAreCheckedBeforeAnyBridgeRuns) {
  const base::Context bg = base::Context::Background();
  // One byte over the limit, so the name is refused before a bridge is chosen.
  EXPECT_EQ(IsAdministrator(bg, std::string(1025, 'a')).error().message(), "invalid DSM principal");
  // Each row breaks one rule. The addresses have a leading zero, a zone, capitals, zero groups
  // written out beside "::", or nothing at all. The app ids have a single segment, a segment
  // starting with a digit, nine segments or an empty segment. The last row has a slash in the
  // account name.
  struct Case {
    const char *user, *app, *address;
  } refused[] = {
      {"alice", "SYNO.SDS.Corvane.Instance", "192.0.2.07"},
      {"alice", "SYNO.SDS.Corvane.Instance", "fe80::1%eth0"},
      {"alice", "SYNO.SDS.Corvane.Instance", "2001:DB8::1"},
      {"alice", "SYNO.SDS.Corvane.Instance", "2001:db8:0:0::1"},
      {"alice", "SYNO.SDS.Corvane.Instance", ""},
      {"alice", "Corvane", "192.0.2.7"},
      {"alice", "SYNO.1SDS.Corvane", "192.0.2.7"},
      {"alice", "a.b.c.d.e.f.g.h.i", "192.0.2.7"},
      {"alice", "SYNO..Corvane", "192.0.2.7"},
      {"al/ice", "SYNO.SDS.Corvane.Instance", "192.0.2.7"},
  };
  for (const Case& c : refused) {
    // The sentinel itself, not wrapped around a bridge's failure: nothing ran.
    EXPECT_EQ(AppPrivilege(bg, c.user, c.app, c.address).error(), ErrAppPrivilegeUnverified) << c.address << " " << c.app;
  }
  // Canonical addresses pass the test and go on to the bridge (which has no SDK here).
  for (const char* address : {"192.0.2.7", "::ffff:192.0.2.7", "2001:db8::1"}) {
    const base::Error err = AppPrivilege(bg, "alice", "SYNO.SDS.Corvane.Instance", address).error();
    EXPECT_TRUE(base::Is(err, ErrAppPrivilegeUnverified)) << address;
    // The two checks belong together: the error matches the sentinel but is not equal to it, so it
    // was wrapped around a bridge failure and the inputs had been accepted.
    EXPECT_NE(err, ErrAppPrivilegeUnverified) << address << ": refused before the bridge";
  }
}

}  // namespace
}  // namespace dsm
