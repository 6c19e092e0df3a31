// Named-domain tunnels end to end: the Tunnel runs the cloudflared stand-in (sign-in, create,
// route, delete, run) and asks the Cloudflare API stand-in over HTTPS with a test authority;
// both share one account.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <thread>

#include "base/base64.h"
#include "cloudflare/tunnel.h"
#include "connector/private_file.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace cloudflare {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
const base::Context kBg = base::Context::Background();

// A distinctive text, so that a plain search for it in files and in the run log can only hit the
// token itself.
const std::string kAPIToken = "api-token-0f1e2d3c4b5a";
// Both ids keep the form that readCert asks for, 32 lower-case hex digits, so a case fails only
// through the field it changes.
const std::string kZoneID = "0123456789abcdef0123456789abcdef";
const std::string kAccountID = "fedcba9876543210fedcba9876543210";
// A well-formed, non-zero tunnel id for domains saved by the tests themselves; WriteAccount never
// puts it into the account's tunnels.
const std::string kTunnelA = "6c2d6e0a-1b2c-4d3e-8f90-abcdef012345";

// Wraps the base64 of `json_text` in the certificate's PEM frame, 64 characters to a line: a body
// of 150 gives lines of 64, 64 and 22. With `blocks` of 2 the same valid block comes twice, which
// breaks only the rule of exactly one block.
std::string CertWith(const std::string& json_text, int blocks = 1) {
  std::string body = base::EncodeBase64(json_text), block = "-----BEGIN ARGO TUNNEL TOKEN-----\n";
  for (size_t at = 0; at < body.size(); at += 64) block += body.substr(at, 64) + "\n";
  block += "-----END ARGO TUNNEL TOKEN-----\n";
  std::string out;
  for (int i = 0; i < blocks; ++i) out += block;
  return out;
}

Json GenuineCert() {
  return {{"zoneID", kZoneID}, {"accountID", kAccountID}, {"apiToken", kAPIToken}, {"endpoint", ""}};
}

class DomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* standin = std::getenv("CLOUDFLARED_STANDIN");
    const char* api = std::getenv("CLOUDFLARE_API_STANDIN");
    const char* pki = std::getenv("FEED_PKI");
    ASSERT_TRUE(standin && api && pki);
    fs::create_directories(dir.path() + "/bin");
    fs::copy_file(standin, dir.path() + "/bin/cloudflared");
    ASSERT_EQ(std::system((std::string(pki) + " " + dir.path() + "/pki").c_str()), 0);
    account = dir.path() + "/account.json";
    WriteAccount({});
    api_ = std::make_unique<testing_support::Program>(
        api,
        std::vector<std::string>{"--state", account, "--cert", dir.path() + "/pki/server.pem", "--key",
                                 dir.path() + "/pki/server.key"},
        std::vector<std::string>{}, dir.path());
    std::string ready;
    // Waits for the whole line, newline included, so that a port still being written is not read
    // half. The limit is 250 turns of 20 ms, about 5 seconds; after that the check below fails and
    // shows the output.
    for (int i = 0; i < 250 && ready.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      ready = testing_support::ReadFile(api_->out_path());
    }
    ASSERT_EQ(ready.rfind("ready 127.0.0.1:", 0), 0u) << ready;
    const std::string address = ready.substr(6, ready.find('\n') - 6);

    cfg.Dir = dir.path() + "/cloudflare";
    const std::string program = dir.path() + "/bin/cloudflared";
    // Captures `program` by value, because the function is called long after SetUp's local has
    // gone.
    cfg.Cloudflared = [program](const base::Context&) -> base::Result<std::string> { return program; };
    cfg.DSMPort = [](const base::Context&) -> base::Result<int> { return 5000; };
    cfg.API.Base = "https://" + address + "/client/v4";
    cfg.API.CABundle = dir.path() + "/pki/ca.pem";
    cfg.Poll = 20ms;
    cfg.SteadyPoll = 20ms;
    cfg.LoginTimeout = 10s;
    home = cfg.Dir + "/home";
    // Made here rather than left to the Tunnel, since the scenario must be in place before
    // cloudflared first runs.
    fs::create_directories(home);
    std::ofstream(home + "/scenario.json") << Json{{"account", account}, {"readyMs", 50}}.dump();
  }

  // The account with `script` and `records`.
  void WriteAccount(const Json& script, const Json& records = Json::array()) {
    // Replaces the whole state, so tunnels and requests start empty again and later counts belong
    // to what ran since this call.
    const Json state = {{"accountId", kAccountID}, {"zoneId", kZoneID},    {"zoneName", "example.net"},
                        {"apiToken", kAPIToken},   {"tunnels", Json::array()}, {"records", records},
                        {"requests", Json::array()}, {"script", script}};
    std::ofstream(account) << state.dump();
  }
  Json Account() const { return Json::parse(testing_support::ReadFile(account)); }

  // Polls every 10 ms until `ok` accepts a status or `limit` passes. The accepted status stays in
  // `last`, and checks after a wait should read it there: a fresh t.Status() may already have
  // moved on. After a timeout `last` is the final status seen, which the failure messages print.
  bool Until(Tunnel& t, const std::function<bool(const connector::Status&)>& ok, std::chrono::seconds limit = 15s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      last = t.Status();
      if (ok(last)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool UntilState(Tunnel& t, const std::string& state) {
    return Until(t, [&state](const connector::Status& s) { return s.State == state; });
  }
  // Waits for the sign-in URL, then lets the stand-in finish the sign-in with `cert` (its own
  // genuine certificate when empty).
  void SignIn(Tunnel& t, const std::string& cert = "") {
    // A fatal check here leaves only this helper, not the test that called it; the test then fails
    // again at its own next wait.
    ASSERT_TRUE(Until(t, [](const connector::Status& s) { return !s.LoginURL.empty(); })) << last.State;
    EXPECT_EQ(last.State, "needs-login");
    EXPECT_EQ(last.LoginURL.rfind("https://dash.cloudflare.com/argotunnel?", 0), 0u) << last.LoginURL;
    std::ofstream(home + "/login-approved") << cert;
  }
  std::string Runs() const { return testing_support::ReadFile(home + "/standin-runs.log"); }

  testing_support::TempDir dir;
  std::string account, home;
  Config cfg;
  connector::Status last;
  std::unique_ptr<testing_support::Program> api_;
};

// The permission bits with set-id and sticky bits, so an unexpected one of those fails the
// comparison too. A missing file gives 0, which matches none of the expected modes.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// One domain is set up in full and then used again by a second Tunnel on the same directory. The
// request count and the run log, taken before and after, prove that the reconnects took the short
// way.
TEST_F(DomainTest, SetsUpSavesAndReconnectsWithoutSigningInAgain) {
  {
    // The inner scope destroys this Tunnel before the files are examined. It is neither stopped
    // nor disabled, so the saved settings still ask for a connection, which Restore relies on
    // below.
    Tunnel t(cfg);
    ASSERT_FALSE(t.Start(kBg, "domain", "nas", "", ""));
    EXPECT_EQ(t.Status().State, "needs-login");
    EXPECT_EQ(t.Status().Mode, "domain");
    SignIn(t);
    ASSERT_TRUE(UntilState(t, "connected")) << last.State << " " << last.Code;
    EXPECT_EQ(last.Hostname, "nas.example.net");
    EXPECT_TRUE(last.LoginURL.empty());
    EXPECT_EQ(last.Endpoints, (std::vector<connector::Endpoint>{{"https://nas.example.net", true, 5000}}));
  }
  // The certificate and the creation's file are gone; the domain files are private.
  EXPECT_FALSE(fs::exists(home + "/.cloudflared/cert.pem"));
  EXPECT_FALSE(fs::exists(home + "/created.json"));
  const std::string domain = cfg.Dir + "/domain";
  EXPECT_EQ(Mode(domain), 0700u);
  for (const char* f : {"domain.json", "credentials.json", "config.yml"}) EXPECT_EQ(Mode(domain + "/" + f), 0600u) << f;
  const Json acct = Account();
  ASSERT_EQ(acct["tunnels"].size(), 1u);
  // The id is made during the test, so the expected files are built from the account's record.
  // They are compared as exact text: key order and the absence of spaces are part of the form.
  const std::string id = acct["tunnels"][0]["id"];
  EXPECT_TRUE(re2::RE2::FullMatch(acct["tunnels"][0]["name"].get<std::string>(), "corvane-nas-[0-9a-f]{8}"));
  EXPECT_EQ(testing_support::ReadFile(domain + "/domain.json"), R"({"hostname":"nas.example.net","tunnelId":")" + id + "\"}");
  EXPECT_EQ(testing_support::ReadFile(domain + "/credentials.json"),
            R"({"AccountTag":")" + kAccountID + R"(","TunnelID":")" + id + R"(","TunnelSecret":")" +
                acct["tunnels"][0]["secret"].get<std::string>() + "\"}");
  EXPECT_EQ(testing_support::ReadFile(domain + "/config.yml"), configYAML(id, domain + "/credentials.json", "nas.example.net", 5000));
  ASSERT_EQ(acct["records"].size(), 1u);
  EXPECT_EQ(acct["records"][0]["name"], "nas.example.net");
  EXPECT_EQ(acct["records"][0]["content"], id + ".cfargotunnel.com");
  EXPECT_EQ(acct["requests"].size(), 2u);  // the zone and the name
  // The API token went to the API only.
  for (const std::string& f : {cfg.Dir + "/settings.json", domain + "/domain.json", domain + "/config.yml", home + "/standin-runs.log"}) {
    EXPECT_EQ(testing_support::ReadFile(f).find(kAPIToken), std::string::npos) << f;
  }

  // A restarted daemon and a connect without a name reconnect: no sign-in, no API request.
  const std::string before = Runs();
  // One line of the log stands for one run of cloudflared. The two reconnects, by Restore and by
  // Start, may add one line each, hence the `logins + 2` below.
  const auto logins = std::count(before.begin(), before.end(), '\n');
  {
    Tunnel restarted(cfg);
    EXPECT_EQ(restarted.Status().Hostname, "nas.example.net");  // idle shows the saved name
    ASSERT_FALSE(restarted.Restore(kBg));
    ASSERT_TRUE(UntilState(restarted, "connected")) << last.Code;
    ASSERT_FALSE(restarted.Stop());
    EXPECT_EQ(restarted.Status().State, "disconnected");
    EXPECT_EQ(restarted.Status().Hostname, "nas.example.net");
    ASSERT_FALSE(restarted.Start(kBg, "domain", "", "", ""));
    ASSERT_TRUE(UntilState(restarted, "connected")) << last.Code;
    ASSERT_FALSE(restarted.Disable());
  }
  EXPECT_EQ(Account()["requests"].size(), 2u);
  const std::string runs = Runs();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), logins + 2);
  // The first setup's own sign-in comes before its route command, so the search begins at the
  // route: a login found after it would be a second sign-in.
  EXPECT_EQ(runs.find(R"(["tunnel","login"])", runs.find(R"("route")")), std::string::npos);
  EXPECT_TRUE(loadDomain(domain).ok()) << "Disable keeps the domain";
}

// Each case runs a new setup over an already saved domain and drives it into one failure. Besides
// the code, it checks that the saved files keep their exact bytes, that the temporary files are
// gone and how many tunnels remain in the account.
TEST_F(DomainTest, FailedSetupsLeaveTheEarlierDomainAlone) {
  const std::string domain = cfg.Dir + "/domain";
  credentials earlier{kAccountID, kTunnelA, base::EncodeBase64(std::string(32, 'e'))};
  ASSERT_FALSE(saveDomain(domain, earlier, "old.example.net"));
  const std::string saved = testing_support::ReadFile(domain + "/domain.json") + testing_support::ReadFile(domain + "/credentials.json");
  const std::string secret = base::EncodeBase64(std::string(32, 's'));
  // Builds the text by hand, since a Json object could not hold the repeated key that one case
  // needs. `extra` lands right after the secret's closing quote and so must begin with a comma:
  // `,"TunnelName":7` ends the text as `"…","TunnelName":7}`.
  const auto creds = [&secret](const std::string& extra, const std::string& id = "11111111-2222-4333-8444-555555555555",
                               const std::string& s = "") {
    return R"({"AccountTag":")" + kAccountID + R"(","TunnelID":")" + id + R"(","TunnelSecret":")" +
           (s.empty() ? secret : s) + "\"" + extra + "}";
  };
  Json cert = GenuineCert();
  Json endpoint = cert;
  endpoint["endpoint"] = "fed";
  Json bad_zone = cert;
  bad_zone["zoneID"] = "not-a-zone";

  struct Case {
    const char* name;
    Json script;
    std::string cert;     // the certificate the sign-in leaves; the genuine one when empty
    bool refuse = false;  // the sign-in ends without a certificate
    bool taken = false;   // the name already has a record
    const char* code;
    // Failures before the creation leave 0. Where create succeeds but its credentials are refused,
    // the new tunnel stays and 1 is expected; after a failed route it is deleted again, so that is
    // 0.
    size_t tunnels = 0;   // tunnels left in the account
  } cases[] = {
      {"two certificate blocks", {}, CertWith(cert.dump(), 2), false, false, "cloudflare_login_failed"},
      {"an endpoint", {}, CertWith(endpoint.dump()), false, false, "cloudflare_login_failed"},
      {"a bad zone id", {}, CertWith(bad_zone.dump()), false, false, "cloudflare_login_failed"},
      {"no certificate", {}, "", true, false, "cloudflare_login_failed"},
      {"401", {{"zoneStatus", 401}}, "", false, false, "cloudflare_permission_denied"},
      {"403", {{"zoneStatus", 403}}, "", false, false, "cloudflare_permission_denied"},
      {"a redirect", {{"zoneStatus", 302}}, "", false, false, "cloudflare_api_failed"},
      {"no success", {{"zoneSuccess", false}}, "", false, false, "cloudflare_api_failed"},
      {"another account", {{"zoneAccount", std::string(32, 'b')}}, "", false, false, "cloudflare_api_failed"},
      {"over 1 MiB", {{"hugeBody", true}}, "", false, false, "cloudflare_api_failed"},
      {"records refused", {{"recordsStatus", 403}}, "", false, false, "cloudflare_permission_denied"},
      {"a taken name", {}, "", false, true, "cloudflare_name_taken"},
      {"create fails", {{"createFails", true}}, "", false, false, "cloudflare_create_failed"},
      {"an unknown key", {{"credentials", creds(R"(,"Extra":"x")")}}, "", false, false, "cloudflare_create_failed", 1},
      {"a repeated key", {{"credentials", creds(R"(,"TunnelSecret":")" + secret + "\"")}}, "", false, false,
       "cloudflare_create_failed", 1},
      {"a number", {{"credentials", creds(R"(,"TunnelName":7)")}}, "", false, false, "cloudflare_create_failed", 1},
      {"a 31-byte secret", {{"credentials", creds("", "11111111-2222-4333-8444-555555555555", base::EncodeBase64(std::string(31, 's')))}},
       "", false, false, "cloudflare_create_failed", 1},
      {"the zero tunnel", {{"credentials", creds("", "00000000-0000-0000-0000-000000000000")}}, "", false, false,
       "cloudflare_create_failed", 1},
      {"another account's tunnel", {{"credentials", R"({"AccountTag":")" + std::string(32, 'c') + R"(","TunnelID":"11111111-2222-4333-8444-555555555555","TunnelSecret":")" + secret + "\"}"}},
       "", false, false, "cloudflare_create_failed", 1},
      {"routing fails", {{"routeFails", true}}, "", false, false, "cloudflare_route_failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json taken = Json::array({{{"id", "r1"}, {"name", "nas.example.net"}, {"type", "A"}, {"content", "192.0.2.1"}}});
    // A case written with {} holds a null Json, which is turned into an empty object here.
    // Rewriting the account also removes the tunnels of the case before.
    WriteAccount(c.script.is_null() ? Json::object() : c.script, c.taken ? taken : Json::array());
    // Starts the log afresh, so that the searches for "create" and "delete" below see this case's
    // commands only.
    fs::remove(home + "/standin-runs.log");
    Tunnel t(cfg);
    ASSERT_FALSE(t.Start(kBg, "domain", "nas", "", ""));
    // SignIn cannot serve here because it always approves; this branch waits for the same URL and
    // then refuses.
    if (c.refuse) {
      ASSERT_TRUE(Until(t, [](const connector::Status& s) { return !s.LoginURL.empty(); }));
      std::ofstream(home + "/login-refused") << "";
    } else {
      SignIn(t, c.cert);
    }
    ASSERT_TRUE(UntilState(t, "failed")) << last.State;
    EXPECT_EQ(last.Code, c.code);
    EXPECT_TRUE(last.LoginURL.empty());
    EXPECT_EQ(Account()["tunnels"].size(), c.tunnels);
    EXPECT_EQ(testing_support::ReadFile(domain + "/domain.json") + testing_support::ReadFile(domain + "/credentials.json"), saved);
    EXPECT_FALSE(fs::exists(home + "/.cloudflared/cert.pem"));
    EXPECT_FALSE(fs::exists(home + "/created.json"));
    const std::string runs = Runs();
    EXPECT_EQ(runs.find(kAPIToken), std::string::npos);
    if (c.taken) {
      EXPECT_EQ(runs.find(R"("create")"), std::string::npos) << "no tunnel for a taken name";
    }
    if (std::string(c.code) == "cloudflare_route_failed") {
      EXPECT_NE(runs.find(R"("delete")"), std::string::npos);
    }
    // Both answers must go, or the next case's sign-in would find this one's waiting for it.
    fs::remove(home + "/login-refused");
    fs::remove(home + "/login-approved");
  }
}

TEST_F(DomainTest, SignInsThatDoNotEnd) {
  // Too long: the sign-in fails, and the waiting cloudflared is stopped.
  cfg.LoginTimeout = 300ms;
  {
    Tunnel t(cfg);
    ASSERT_FALSE(t.Start(kBg, "domain", "nas", "", ""));
    ASSERT_TRUE(UntilState(t, "failed"));
    EXPECT_EQ(last.Code, "cloudflare_login_timeout");
  }
  // Stopped or disabled during the sign-in: no failure later, nothing left behind; the status
  // answers while the sign-in waits.
  cfg.LoginTimeout = 10s;
  for (const bool disable : {false, true}) {
    Tunnel t(cfg);
    ASSERT_FALSE(t.Start(kBg, "domain", "nas", "", ""));
    ASSERT_TRUE(Until(t, [](const connector::Status& s) { return !s.LoginURL.empty(); }));
    ASSERT_FALSE(disable ? t.Disable() : t.Stop());
    EXPECT_EQ(t.Status().State, "disconnected");
    // Gives a late result of the cancelled sign-in time to arrive; the second look must still find
    // "disconnected", not "failed".
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(t.Status().State, "disconnected");
    EXPECT_FALSE(fs::exists(home + "/.cloudflared/cert.pem"));
  }
  // Nothing saved yet: no reconnect, and a restart shows the interrupted sign-in.
  Tunnel t(cfg);
  EXPECT_EQ(base::ErrorCode(t.Start(kBg, "domain", "", "", "")), "cloudflare_no_saved_domain");
  // Writes the settings that a daemon ending in the middle of a sign-in would leave: enabled in
  // domain mode, but with no saved domain. Restore itself succeeds and reports the trouble through
  // the status.
  ASSERT_FALSE(connector::WritePrivate(cfg.Dir + "/settings.json", R"({"enabled":true,"mode":"domain"})"));
  ASSERT_FALSE(t.Restore(kBg));
  EXPECT_EQ(t.Status().State, "failed");
  EXPECT_EQ(t.Status().Code, "cloudflare_login_interrupted");
  // The API is asked with the certificate's token, and no sign-in of this test came as far as a
  // certificate.
  EXPECT_EQ(Account()["requests"].size(), 0u);
}

// The domain's run follows DSM to a new port (its configuration names it) and, when cloudflared
// then fails at the resolver, starts again after a wait, as the other forms do.
TEST_F(DomainTest, ARunThatMovesAndStartsAgain) {
  // Short waits, so that failing and starting again fit well within the 15 seconds of Until.
  cfg.Restart = {50ms, 200ms, 10s};
  Tunnel t(cfg);
  ASSERT_FALSE(t.Start(kBg, "domain", "nas", "", ""));
  SignIn(t);
  ASSERT_TRUE(UntilState(t, "connected")) << last.State << " " << last.Code;
  // Written only once the first run is connected, so the failures meet the runs after the move.
  // The file is replaced as a whole, which is why the account and the delay are repeated.
  std::ofstream(home + "/scenario.json")
      << Json{{"account", account}, {"readyMs", 50}, {"failStarts", 2}, {"failWith", "dns"}}.dump();
  // Only this call brings the new port: cfg.DSMPort still answers 5000, so 5080 in the endpoint
  // and in config.yml must come from here.
  t.DSMPortSeen(5080);
  ASSERT_TRUE(Until(t, [](const connector::Status& s) { return s.Phase == "restart-wait"; })) << last.State;
  EXPECT_EQ(last.Code, "dns_unavailable");
  EXPECT_EQ(last.Hostname, "nas.example.net");
  ASSERT_TRUE(Until(t, [](const connector::Status& s) { return s.State == "connected"; })) << last.Code;
  EXPECT_EQ(last.Endpoints, (std::vector<connector::Endpoint>{{"https://nas.example.net", true, 5080}}));
  EXPECT_NE(testing_support::ReadFile(cfg.Dir + "/domain/config.yml").find(R"("http://127.0.0.1:5080")"),
            std::string::npos);
  // An exact count, so that a needless extra start fails the test even though the tunnel ends up
  // connected.
  EXPECT_EQ(testing_support::ReadFile(home + "/standin-tunnel-starts"), "3");
}

// A run of the saved domain with credentials of another tunnel is refused by the edge (the
// stand-in checks them as Cloudflare would): waiting cannot heal that, so the run ends for good
// and the status says so.
TEST_F(DomainTest, ARunWithForeignCredentialsStops) {
  // Valid in form, with the right account and a secret of 32 bytes, so the saved domain loads and
  // the refusal comes from the run, not from reading the files. The account holds no tunnel with
  // this id.
  credentials foreign{kAccountID, kTunnelA, base::EncodeBase64(std::string(32, 'f'))};
  ASSERT_FALSE(saveDomain(cfg.Dir + "/domain", foreign, "nas.example.net"));
  Tunnel t(cfg);
  ASSERT_FALSE(t.Start(kBg, "domain", "", "", ""));
  // Unlike the resolver failure in the test before, which leads to "restart-wait", this one must
  // reach "failed".
  ASSERT_TRUE(UntilState(t, "failed")) << last.State << " " << last.Phase << " " << last.Code;
  EXPECT_EQ(last.Code, "token_rejected");
  EXPECT_EQ(last.Hostname, "nas.example.net");
}

}  // namespace
}  // namespace cloudflare
