// Named tunnels with the `cloudflared` stand-in and the Cloudflare API stand-in, both started as
// the programs they are, sharing one account file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "standins/cloudflared/account.h"
#include "standins/cloudflared/test_home.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace cloudflared_standin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// These values tie the parts together: Cloud writes them into the account file, Token() into
// certificates, and the API tests expect them in the replies.
const std::string kAccountId = "5ab4e9dfbd435d24068829fda0077963";
const std::string kZoneId = "023e105f4ecef8ad9ca31a8372d0c353";
const std::string kZoneName = "example.net";
const std::string kApiToken = "cf-test-token";
const char* ApiStandin() {
  const char* path = std::getenv("CLOUDFLARE_API_STANDIN");
  if (path == nullptr) std::abort();
  return path;
}

// The third group starts with 4 and the fourth with 8, 9, a or b: the version and variant digits
// of a random UUID.
const std::string kUUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The test authority and a server certificate for 127.0.0.1, made once per test run.
const std::string& PKI() {
  // The static initialiser runs the script at the first call and not again. The directory object
  // is not deleted, so the files stay there for each later Api. The script gets the directory as
  // its argument and has to leave ca.pem, server.pem and server.key in it.
  static testing_support::TempDir* dir = [] {
    auto* d = new testing_support::TempDir();
    const char* script = std::getenv("FEED_PKI");
    if (script == nullptr || std::system(("sh " + std::string(script) + " " + d->path()).c_str()) != 0)
      std::abort();
    return d;
  }();
  return dir->path();
}

// With exceptions off, text that is not JSON gives a discarded value, which compares unequal to an
// expected document instead of throwing.
json ReadJson(const std::string& path) {
  return json::parse(testing_support::ReadFile(path), nullptr, false);
}

int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string Pem(const std::string& label, const std::string& raw) {
  const std::string body = Base64(raw);
  std::string out = "-----BEGIN " + label + "-----\n";
  for (size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

std::string DecodeBase64(const std::string& text) {
  // Four characters decode to three bytes. EVP_DecodeBlock counts padding as zero bytes, so the
  // trailing = signs are taken off again: TQ== gives 3, less 2, which leaves the one byte M. Input
  // it cannot decode gives an empty string.
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n) - static_cast<size_t>(std::count(text.end() - 2, text.end(), '=')));
  return out;
}

// With its defaults this is the token login puts into the genuine certificate; passing another
// account id or API token makes a certificate that CheckCert turns away.
json Token(const std::string& account = kAccountId, const std::string& api_token = kApiToken) {
  return {{"zoneID", kZoneId}, {"accountID", account}, {"apiToken", api_token}, {"endpoint", ""}};
}

// Go's %q for the characters the tests use.
std::string GoQuote(const std::string& text) {
  std::string out = "\"";
  // A quote or backslash gets a backslash in front and a tab becomes \t. Other characters are
  // copied as they are, so a path with a newline, for instance, would need a further case here.
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One account file and a HOME whose scenario names it.
class Cloud {
 public:
  // The account starts with no tunnels, no records and no script. The scenario then names it, so
  // the commands started through home() work on this file.
  Cloud() {
    Write({{"accountId", kAccountId},
           {"zoneId", kZoneId},
           {"zoneName", kZoneName},
           {"apiToken", kApiToken},
           {"tunnels", json::array()},
           {"records", json::array()}});
    home_.Scenario({{"account", path_}, {"readyMs", 100}});
  }

  Home& home() { return home_; }
  const std::string& AccountPath() const { return path_; }
  std::string CertPath() const { return home_.Path() + "/.cloudflared/cert.pem"; }
  json Account() const { return ReadJson(path_); }
  // Replaces the whole file without the lock, so it is for the time before a program uses the
  // account; Script is for changes beside a running one.
  void Write(const json& account) { std::ofstream(path_) << account.dump(); }
  // Replaces the account's script, locked as the programs do.
  void Script(const json& script) {
    // Resetting the script first drops the faults of an earlier call, so scripts do not add up;
    // tunnels, records and logged requests are kept. The function returns void because
    // ASSERT_FALSE needs that.
    ASSERT_FALSE(UpdateAccount(path_, [&](cloudflared_standin::Account& account) {
      account.Script = {};
      return base::json::Decode(script.dump(), account.Script, base::json::Mode::kStrict);
    }));
  }

  // Logs in with the approval already given: the genuine certificate at CertPath().
  void LogIn() {
    // Creates an empty file, which login takes as a request for the genuine certificate. As it is
    // there from the start, login needs just its two equal reads.
    std::ofstream(home_.Path() + "/login-approved").flush();
    ASSERT_EQ(home_.Run({"tunnel", "login"}), 0) << home_.Err();
  }
  // Creates tunnel `name` with its credentials at `creds`: its id, or "" when that failed.
  std::string Create(const std::string& name, const std::string& creds) {
    // On failure the message stays readable through home().Err(). Not for scripted credentials
    // that are not a JSON object, as value() would throw on them.
    if (home_.Run({"tunnel", "--origincert", CertPath(), "create", "--credentials-file", creds, name}) != 0)
      return "";
    return ReadJson(creds).value("TunnelID", "");
  }
  int Route(const std::string& id, const std::string& host) {
    return home_.Run({"tunnel", "--origincert", CertPath(), "route", "dns", id, host});
  }

 private:
  testing_support::TempDir dir_;
  // Uses dir_, so it must be declared after it: members are initialised in the order of
  // declaration.
  const std::string path_ = dir_.path() + "/account.json";
  Home home_;
};

// The API stand-in serving `account`, and curl requests to it.
class Api {
 public:
  explicit Api(const std::string& account)
      : program_(ApiStandin(),
                 {"--state", account, "--cert", PKI() + "/server.pem", "--key", PKI() + "/server.key"},
                 {"PATH=/usr/bin:/bin"}, dir_.path()) {}

  // Waits for the "ready" line: "127.0.0.1:<port>", or "" when it did not come.
  std::string Address() {
    // The whole output must be the one ready line, so further text on standard output counts as
    // not ready.
    static const std::regex ready("ready (127\\.0\\.0\\.1:[0-9]+)\n");
    std::smatch m;
    // m points into this string, so it has to outlive the lambda: m[1] is read after the lambda
    // has returned.
    std::string out;
    if (address_.empty() && Eventually([&] {
          out = testing_support::ReadFile(program_.out_path());
          return std::regex_match(out, m, ready);
        })) {
      address_ = m[1];
    }
    return address_;
  }

  struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
    json doc;  // the body parsed; discarded when it is not JSON
  };
  // GET `target` with the bearer token (none when empty).
  Reply Get(const std::string& target, const std::string& token = kApiToken) {
    // Each request has files of its own, so a request that wrote no body cannot pick up the reply
    // before it.
    const std::string n = std::to_string(requests_++);
    // The body goes to a file and only the status code to standard output. Without -L a redirect
    // comes back as it is, which the 302 case needs, and without -f the bodies of error replies
    // are kept. The server's certificate is checked against the test authority in ca.pem.
    std::vector<std::string> args = {"-sS",      "--max-time",
                                     "5",        "--path-as-is",
                                     "--cacert", PKI() + "/ca.pem",
                                     "-D",       dir_.path() + "/headers." + n,
                                     "-o",       dir_.path() + "/body." + n,
                                     "-w",       "%{http_code}"};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    args.push_back("https://" + Address() + target);
    const auto run =
        testing_support::RunProgram("/usr/bin/curl", args, {"PATH=/usr/bin:/bin"}, dir_.path(), 10s);
    Reply reply;
    reply.status = std::atoi(run.out.c_str());
    reply.headers = testing_support::ReadFile(dir_.path() + "/headers." + n);
    reply.body = testing_support::ReadFile(dir_.path() + "/body." + n);
    reply.doc = json::parse(reply.body, nullptr, false);
    return reply;
  }
  bool Running() { return program_.Running(); }
  // Gives the exit status after the signal, waiting up to 5 seconds for it; the API tests expect 0
  // for SIGTERM.
  int Stop(int sig) {
    ::kill(program_.pid(), sig);
    return program_.Wait(5s).exit_code;
  }

 private:
  // Declared before program_, which is started in it, and so destroyed after it.
  testing_support::TempDir dir_;
  testing_support::Program program_;
  std::string address_;
  int requests_ = 0;
};

const std::string kZone = "/client/v4/zones/" + kZoneId;

// name goes into the query as given; a test escapes it itself (a%2Bb for a+b) or passes a broken
// escape.
std::string Records(const std::string& name) { return kZone + "/dns_records?name=" + name; }

TEST(CloudflaredLogin, WritesTheCertificateOnceApproved) {
  // The last part is 32 random bytes in base64url: 256 bits at 6 per character need 43 characters,
  // without padding.
  const std::regex url(
      "https://dash\\.cloudflare\\.com/"
      "argotunnel\\?aud=&callback=https%3A%2F%2Flogin\\.cloudflareaccess\\.org%2F"
      "[A-Za-z0-9_-]{43}");
  struct Case {
    std::string name;
    std::string trigger;  // the approval's bytes
  };
  const Case cases[] = {{"the genuine certificate", ""},
                        {"scripted bytes", "-----BEGIN SOMETHING ELSE-----\nnot a token\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    Home& home = cloud.home();
    home.Start({"tunnel", "login"});
    const std::string leave = "\n\nLeave cloudflared running to download the cert automatically.\n";
    // Waits for the last words of the prompt, so that prompt holds all of it and later output can
    // be compared as prompt plus more.
    ASSERT_TRUE(Eventually([&] { return home.Err().ends_with(leave); })) << home.Err();
    const std::string prompt = home.Err();
    const std::string intro = "Please open the following URL and log in with your Cloudflare account:\n\n";
    ASSERT_TRUE(prompt.starts_with(intro)) << prompt;
    EXPECT_TRUE(
        std::regex_match(prompt.substr(intro.size(), prompt.size() - intro.size() - leave.size()), url))
        << prompt;
    std::this_thread::sleep_for(60ms);  // a few polls without an answer change nothing
    EXPECT_TRUE(home.Running());
    EXPECT_FALSE(std::filesystem::exists(cloud.CertPath()));

    // The scripted bytes are no valid certificate, yet login must store them unchanged; the empty
    // approval asks for the genuine one.
    std::ofstream(home.Path() + "/login-approved") << c.trigger;
    ASSERT_EQ(home.Wait(), 0) << home.Err();
    EXPECT_EQ(home.Err(), prompt +
                              "You have successfully logged in.\nIf you wish to copy your credentials to a "
                              "server, they have been saved to:\n" +
                              cloud.CertPath() + "\n");
    EXPECT_FALSE(std::filesystem::exists(home.Path() + "/login-approved"));
    EXPECT_EQ(Mode(home.Path() + "/.cloudflared"), 0700);
    EXPECT_EQ(Mode(cloud.CertPath()), 0600);
    const std::string cert = testing_support::ReadFile(cloud.CertPath());
    if (!c.trigger.empty()) {
      EXPECT_EQ(cert, c.trigger);
      continue;
    }
    // One block, whose bytes are the account's token.
    const std::regex block(
        "-----BEGIN ARGO TUNNEL TOKEN-----\n((?:[A-Za-z0-9+/=]{1,64}\n)+)"
        "-----END ARGO TUNNEL TOKEN-----\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(cert, m, block)) << cert;
    // The base64 is wrapped at 64 characters, so the newlines go before decoding. Comparing parsed
    // JSON leaves the order of the keys out of it.
    std::string body = m[1];
    body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
    EXPECT_EQ(json::parse(DecodeBase64(body), nullptr, false), Token()) << body;
  }
}

TEST(CloudflaredLogin, EndsWithoutWritingACertificate) {
  struct Case {
    std::string name;
    bool existing;  // a certificate is there before
    std::function<void(Home&)> answer;
    int status;
  };
  const auto drop = [](Home& home) { std::ofstream(home.Path() + "/login-refused").flush(); };
  const Case cases[] = {
      {"refused", false, drop, 1},
      {"terminated", false, [](Home& home) { ::kill(home.Pid(), SIGTERM); }, 1},
      {"interrupted", false, [](Home& home) { ::kill(home.Pid(), SIGINT); }, 1},
      {"a certificate already there", true, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    Home& home = cloud.home();
    if (c.existing) {
      std::filesystem::create_directories(home.Path() + "/.cloudflared");
      std::ofstream(cloud.CertPath()) << "old";
    }
    home.Start({"tunnel", "login"});
    // Each answer is given once the prompt is up, which is after login has set up its signals; a
    // null answer means the program ends by itself.
    if (c.answer) {
      ASSERT_TRUE(
          Eventually([&] { return home.Err().find("Leave cloudflared running") != std::string::npos; }));
      c.answer(home);
    }
    // Measured from the answer. Login looks every 20 ms, so one second is ample, and an answer
    // that went unnoticed would exceed it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(home.Wait(), c.status) << home.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    if (c.existing) {
      EXPECT_EQ(home.Err(), "You have an existing certificate at " + cloud.CertPath() +
                                " which login would overwrite.\n");
      EXPECT_EQ(testing_support::ReadFile(cloud.CertPath()), "old");
    } else {
      // Not even the directory is made, since login creates it only after an approval.
      EXPECT_FALSE(std::filesystem::exists(home.Path() + "/.cloudflared"));
    }
  }
}

TEST(CloudflaredNamedTunnel, CreateRouteAndDeleteChangeTheAccountTheApiServes) {
  Cloud cloud;
  Home& home = cloud.home();
  // Started while the account has no tunnels or records, so the records found later show that it
  // reads the file anew.
  Api api(cloud.AccountPath());
  ASSERT_NE(api.Address(), "");
  ASSERT_NO_FATAL_FAILURE(cloud.LogIn());

  const std::string creds = home.Path() + "/.cloudflared/nas.json";
  const std::string id = cloud.Create("nas", creds);
  ASSERT_TRUE(std::regex_match(id, std::regex(kUUID))) << home.Err();
  EXPECT_TRUE(home.Err().starts_with("Tunnel credentials written to " + creds + ". ")) << home.Err();
  EXPECT_TRUE(home.Err().ends_with("\nCreated tunnel nas with id " + id + "\n")) << home.Err();
  EXPECT_EQ(Mode(creds), 0400);
  const json written = ReadJson(creds);
  const std::string secret = written.value("TunnelSecret", "");
  // The secret is random, so it is taken from the file itself. This checks the four keys; the next
  // two lines check the length (44 characters for 32 bytes) and that the account holds the same
  // secret.
  EXPECT_EQ(written,
            json({{"AccountTag", kAccountId}, {"TunnelSecret", secret}, {"TunnelID", id}, {"Endpoint", ""}}));
  EXPECT_EQ(Base64(std::string(32, 'x')).size(), secret.size());
  EXPECT_EQ(cloud.Account()["tunnels"], json::array({{{"id", id}, {"name", "nas"}, {"secret", secret}}}));

  // A host outside the zone gets the zone appended, as Cloudflare does.
  const struct {
    std::string host, name;
  } routes[] = {{"nas.example.net", "nas.example.net"}, {"nas.other.org", "nas.other.org.example.net"}};
  for (const auto& route : routes) {
    ASSERT_EQ(cloud.Route(id, route.host), 0) << home.Err();
    EXPECT_EQ(home.Err(),
              "Added CNAME " + route.name + " which will route to this tunnel tunnelID=" + id + "\n");
    const Api::Reply found = api.Get(Records(route.name));
    EXPECT_EQ(found.status, 200) << found.body;
    ASSERT_EQ(found.doc["result"].size(), 1u) << found.body;
    const json& record = found.doc["result"][0];
    EXPECT_TRUE(std::regex_match(record.value("id", ""), std::regex("[0-9a-f]{32}"))) << found.body;
    EXPECT_EQ(record.value("name", ""), route.name);
    EXPECT_EQ(record.value("type", ""), "CNAME");
    EXPECT_EQ(record.value("content", ""), id + ".cfargotunnel.com");
    EXPECT_EQ(found.doc["result_info"].value("count", 0), 1);
  }

  EXPECT_EQ(cloud.Route(id, "nas.example.net"), 1);
  EXPECT_NE(home.Err().find("An A, AAAA, or CNAME record with that host already exists."), std::string::npos)
      << home.Err();

  // The first delete removes the tunnel and leaves both CNAME records; the second finds no such id
  // and fails.
  const std::vector<std::string> remove = {"tunnel", "--origincert", cloud.CertPath(), "delete", id};
  EXPECT_EQ(home.Run(remove), 0) << home.Err();
  EXPECT_EQ(cloud.Account()["tunnels"], json::array());
  EXPECT_EQ(cloud.Account()["records"].size(), 2u);
  EXPECT_EQ(home.Run(remove), 1);
}

TEST(CloudflaredNamedTunnel, CreateWritesScriptedCredentialsVerbatim) {
  Cloud cloud;
  ASSERT_NO_FATAL_FAILURE(cloud.LogIn());
  // The text is cut off: the command must write it without parsing it, and the account still gets
  // its tunnel.
  cloud.Script({{"credentials", "{\"TunnelID\": 42"}});
  const std::string creds = cloud.home().Path() + "/creds.json";
  // Run directly, because Cloud::Create reads the id out of the credentials and these are not
  // JSON.
  ASSERT_EQ(cloud.home().Run(
                {"tunnel", "--origincert", cloud.CertPath(), "create", "--credentials-file", creds, "nas"}),
            0)
      << cloud.home().Err();
  EXPECT_EQ(testing_support::ReadFile(creds), "{\"TunnelID\": 42");
  EXPECT_EQ(Mode(creds), 0400);
  ASSERT_EQ(cloud.Account()["tunnels"].size(), 1u);
  EXPECT_EQ(cloud.Account()["tunnels"][0].value("name", ""), "nas");
}

TEST(CloudflaredNamedTunnel, CommandsRefuseWithoutChangingTheAccount) {
  const std::string taken_id = "0b6f8c2e-1d4a-4e7b-9c3f-5a2d8e1f6b7c";
  struct Case {
    std::string name;
    json script;
    std::string cert;  // the certificate's text; empty: the genuine one
    std::string command;
    std::string says;  // in standard error
  };
  // Made here and not by login: CheckCert compares only the account id and the API token, so this
  // is as good as the genuine one.
  const std::string genuine = Pem("ARGO TUNNEL TOKEN", Token().dump());
  // Commands are written as a verb, a word that picks the file, name or id, and a host for route;
  // the loop below turns them into arguments. An empty certificate text stands for the genuine
  // one, so those cases get past the certificate check and fail later.
  const Case cases[] = {
      {"create scripted to fail", {{"createFails", true}}, "", "create new", "scripted"},
      {"create a name in use", {}, "", "create nas", "already exists"},
      {"create over an existing file", {}, "", "create existing", "already exists"},
      {"create with credentials named .pem", {}, "", "create pem", ".pem"},
      {"a certificate of another account",
       {},
       Pem("ARGO TUNNEL TOKEN", Token("ffffffffffffffffffffffffffffffff").dump()),
       "create new",
       "not for this account"},
      {"a certificate with another API token",
       {},
       Pem("ARGO TUNNEL TOKEN", Token(kAccountId, "other").dump()),
       "create new",
       "not for this account"},
      {"a certificate with two tokens", {}, genuine + genuine, "create new", "2 ARGO TUNNEL TOKEN blocks"},
      {"a certificate without a token",
       {},
       Pem("CERTIFICATE", "x"),
       "create new",
       "0 ARGO TUNNEL TOKEN blocks"},
      {"a certificate of an unknown type",
       {},
       genuine + Pem("EC PRIVATE KEY", "x"),
       "create new",
       "unknown block"},
      {"a certificate that is not base64",
       {},
       "-----BEGIN ARGO TUNNEL TOKEN-----\n!!!!\n-----END ARGO TUNNEL TOKEN-----\n",
       "create new",
       "not base64"},
      {"a certificate that is not JSON",
       {},
       Pem("ARGO TUNNEL TOKEN", "{"),
       "create new",
       "not a JSON object"},
      {"route scripted to fail", {{"routeFails", true}}, "", "route taken new.example.net", "scripted"},
      {"route an unknown tunnel", {}, "", "route unknown new.example.net", "not found"},
      {"route a name in use", {}, "", "route taken used.example.net", "already exists"},
      {"route a name in use, given without the zone", {}, "", "route taken used", "already exists"},
      {"delete an unknown tunnel", {}, "", "delete unknown", "not found"},
      {"delete with a foreign certificate",
       {},
       Pem("ARGO TUNNEL TOKEN", Token(kAccountId, "other").dump()),
       "delete taken",
       "not for this account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    Home& home = cloud.home();
    json account = cloud.Account();
    // The complete document is built here and written as one, so that it can be compared with the
    // file after the command.
    account["tunnels"] = {{{"id", taken_id}, {"name", "nas"}, {"secret", Base64(std::string(32, 's'))}}};
    account["records"] = {
        {{"name", "used.example.net"}, {"type", "CNAME"}, {"content", taken_id + ".cfargotunnel.com"}}};
    account["script"] = c.script;
    cloud.Write(account);
    const std::string cert = home.Path() + "/cert.pem";
    std::ofstream(cert) << (c.cert.empty() ? genuine : c.cert);
    std::ofstream(home.Path() + "/existing.json") << "keep";

    std::istringstream words(c.command);
    std::string verb, what, host;
    words >> verb >> what >> host;
    // taken is the tunnel in the account; another word gives an id that is not there.
    const std::string id = what == "taken" ? taken_id : "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    std::vector<std::string> args = {"tunnel", "--origincert", cert};
    if (verb == "create") {
      // The word is also the tunnel name, so create nas meets the name in use although nas.json is
      // free, and create existing has a free name but a file that is there.
      const std::string file = what == "pem" ? "creds.pem" : what + ".json";
      args.insert(args.end(), {"create", "--credentials-file", home.Path() + "/" + file, what});
    } else if (verb == "route") {
      args.insert(args.end(), {"route", "dns", id, host});
    } else {
      args.insert(args.end(), {"delete", id});
    }
    EXPECT_EQ(home.Run(args), 1);
    EXPECT_NE(home.Err().find(c.says), std::string::npos) << home.Err();
    // A refusal must leave the account and the files alone; new.json would remain if create wrote
    // the credentials before its checks.
    EXPECT_EQ(cloud.Account(), account);
    EXPECT_FALSE(std::filesystem::exists(home.Path() + "/new.json"));
    EXPECT_EQ(testing_support::ReadFile(home.Path() + "/existing.json"), "keep");
  }
}

TEST(CloudflaredNamedTunnel, CommandsNeedAnAccount) {
  Home home;
  home.Scenario(json::object());
  // The certificate does not exist either, but the account path is looked for first, so the
  // message is about that.
  EXPECT_EQ(home.Run({"tunnel", "--origincert", home.Path() + "/cert.pem", "delete", "x"}), 1);
  EXPECT_NE(home.Err().find("\"account\""), std::string::npos) << home.Err();
}

// What a named run is given; each refusal case changes one thing.
struct RunFiles {
  // The id and the credentials path each appear on the command line and in the configuration, so a
  // case can make one side differ.
  std::string id;  // TUNNELID on the command line
  std::string config_tunnel;
  std::string config_creds;               // credentials-file in the configuration
  std::string creds_path;                 // --credentials-file
  std::optional<std::string> creds_text;  // written to creds_path unless empty
  std::string config_text;                // when set, instead of the six lines

  std::string Config() const {
    // Empty means unset, so the case of an empty configuration uses a single newline instead.
    if (!config_text.empty()) return config_text;
    // The refusal cases count these lines: tunnel is 1, credentials-file 2, ingress 3, hostname 4,
    // service 5 and the catch-all rule 6.
    return "tunnel: " + GoQuote(config_tunnel) + "\ncredentials-file: " + GoQuote(config_creds) +
           "\ningress:\n  - hostname: \"nas.example.net\"\n    service: \"http://127.0.0.1:5000\"\n"
           "  - service: http_status:404\n";
  }
};

// A logged-in account with tunnel "nas" and a run of it that the stand-in accepts.
class NamedRun {
 public:
  // A method and not a constructor, because the ASSERT macros need a function they can return
  // from; call it inside ASSERT_NO_FATAL_FAILURE before the other methods.
  void SetUp() {
    ASSERT_NO_FATAL_FAILURE(cloud_.LogIn());
    // Quotes, a backslash and a tab in the path: the configuration quotes them.
    const std::string dir = cloud_.home().Path() + "/odd \"dir\"\t\\";
    std::filesystem::create_directories(dir);
    files_.creds_path = dir + "/nas.json";
    files_.id = cloud_.Create("nas", files_.creds_path);
    ASSERT_NE(files_.id, "") << cloud_.home().Err();
    files_.config_tunnel = files_.id;
    files_.config_creds = files_.creds_path;
    files_.creds_text = testing_support::ReadFile(files_.creds_path);
  }

  Home& home() { return cloud_.home(); }
  const RunFiles& files() const { return files_; }

  // The command line for `files`, after writing them (the credentials beside the genuine ones).
  std::vector<std::string> Args(const RunFiles& files, int port) {
    const std::string n = std::to_string(written_++);
    const std::string config = home().Path() + "/config." + n + ".yml";
    std::ofstream(config) << files.Config();
    // The genuine file is in place with mode 0400 and is left alone. With creds_text unset nothing
    // is written, which makes the case of missing credentials.
    if (files.creds_path != files_.creds_path && files.creds_text)
      std::ofstream(files.creds_path) << *files.creds_text;
    return {"tunnel", "--no-autoupdate",    "--config",
            config,   "--metrics",          "127.0.0.1:" + std::to_string(port),
            "run",    "--credentials-file", files.creds_path,
            files.id};
  }

 private:
  Cloud cloud_;
  RunFiles files_;
  int written_ = 0;
};

TEST(CloudflaredNamedTunnel, RunsFromMatchingConfigurationAndCredentials) {
  NamedRun run;
  ASSERT_NO_FATAL_FAILURE(run.SetUp());
  const int port = FreePort();
  run.home().Start(run.Args(run.files(), port));
  ASSERT_TRUE(Eventually([&] { return Get(port, "/ready").status == 200; })) << run.home().Err();
  // A named tunnel has no quick-tunnel host name, so the answer holds an empty one.
  EXPECT_EQ(Get(port, "/quicktunnel").body, R"({"hostname":""})");
  EXPECT_NE(run.home().Err().find(" INF Starting tunnel tunnelID=" + run.files().id), std::string::npos);
  EXPECT_EQ(run.home().Stop(), 0);
}

TEST(CloudflaredNamedTunnel, RunRefusesMismatchedConfigurationOrCredentials) {
  NamedRun run;
  ASSERT_NO_FATAL_FAILURE(run.SetUp());
  const std::string other_id = "0b6f8c2e-1d4a-4e7b-9c3f-5a2d8e1f6b7c";
  const json creds = json::parse(*run.files().creds_text);
  // Credentials like the genuine ones with one key changed, in a file of their own.
  const auto with = [&](const char* key, const std::string& value) {
    // Captures by value, since the parameters of the outer lambda are gone when the case runs.
    // Both paths move to the new file together, so the configuration still matches and the changed
    // key is what fails.
    return [=](RunFiles& f) {
      json changed = creds;
      changed[key] = value;
      f.creds_path = f.config_creds = f.creds_path + ".changed";
      f.creds_text = changed.dump();
    };
  };
  const std::string six_lines = run.files().Config();
  // Edits the first occurrence of from in the six lines. It has to be there: find would otherwise
  // give npos and replace would throw.
  const auto config = [&](const std::string& from, const std::string& to) {
    return [=](RunFiles& f) {
      std::string text = six_lines;
      text.replace(text.find(from), from.size(), to);
      f.config_text = text;
    };
  };
  struct Case {
    std::string name;
    std::function<void(RunFiles&)> change;
    std::string says;  // in the error
  };
  const Case cases[] = {
      {"the configuration is for another tunnel", [&](RunFiles& f) { f.config_tunnel = other_id; },
       "the configuration is for tunnel \"" + other_id},
      {"the command line names another tunnel", [&](RunFiles& f) { f.id = other_id; },
       "the configuration is for tunnel"},
      {"the configuration names other credentials", [&](RunFiles& f) { f.config_creds += ".other"; },
       "names the credentials file"},
      {"the credentials are missing",
       [&](RunFiles& f) {
         // Both paths change together, so the configuration passes and the failure comes from
         // reading the file; the broken file below is set up the same way.
         f.creds_path = f.config_creds = run.home().Path() + "/missing.json";
         f.creds_text.reset();
       },
       "No such file"},
      {"the credentials are not JSON",
       [&](RunFiles& f) {
         f.creds_path = f.config_creds = run.home().Path() + "/broken.json";
         f.creds_text = "{";
       },
       "not a JSON object"},
      {"the credentials are for another tunnel", with("TunnelID", other_id),
       "the credentials are for tunnel \"" + other_id},
      {"the credentials carry another secret", with("TunnelSecret", Base64(std::string(32, 'o'))),
       "the credentials do not match"},
      {"the credentials carry another account", with("AccountTag", "ffffffffffffffffffffffffffffffff"),
       "the credentials do not match"},
      {"a tunnel the account does not have",
       [&](RunFiles& f) {
         json changed = creds;
         // The id is changed in all three places that CheckNamedRun compares first, so the lookup
         // in the account is what fails.
         changed["TunnelID"] = f.id = f.config_tunnel = other_id;
         f.creds_path = f.config_creds = run.home().Path() + "/other.json";
         f.creds_text = changed.dump();
       },
       "does not exist in the account"},
      {"an empty configuration", [&](RunFiles& f) { f.config_text = "\n"; }, "line 1: expected tunnel:"},
      {"a value without quotes", config("\"nas.example.net\"", "nas.example.net"), "line 4: "},
      {"a broken escape", config("\\t", "\\q"), "line 2: "},
      {"no catch-all rule", config("  - service: http_status:404\n", ""), "line 6: "},
      {"a line more", config("ingress:\n", "ingress:\nprotocol: quic\n"), "line 4: "},
      {"a service elsewhere", config("http://127.0.0.1:5000", "http://10.0.0.1:5000"),
       "is not http://127.0.0.1:<port>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFiles files = run.files();
    c.change(files);
    EXPECT_EQ(run.home().Run(run.Args(files, FreePort())), 1);
    EXPECT_TRUE(run.home().Err().starts_with("Error: ")) << run.home().Err();
    EXPECT_NE(run.home().Err().find(c.says), std::string::npos) << run.home().Err();
  }
}

TEST(CloudflareApiStandin, ChecksTheTokenAndAnswersFromTheAccount) {
  Cloud cloud;
  json account = cloud.Account();
  // The first and last names differ only in case, and the second holds a plus sign and an id of
  // its own; the requests after the loop rely on both.
  account["records"] = {
      {{"name", "nas.example.net"}, {"type", "CNAME"}, {"content", "a.cfargotunnel.com"}},
      {{"id", "00000000000000000000000000000001"},
       {"name", "a+b.example.net"},
       {"type", "CNAME"},
       {"content", "b"}},
      {{"name", "NAS.example.net"}, {"type", "CNAME"}, {"content", "c"}},
  };
  cloud.Write(account);
  Api api(cloud.AccountPath());
  ASSERT_NE(api.Address(), "");

  const json zone = {{"id", kZoneId},
                     {"name", kZoneName},
                     {"status", "active"},
                     {"account", {{"id", kAccountId}, {"name", "Test account"}}}};
  struct Case {
    std::string target;
    std::string token;
    int status;
    int error;    // the first error's code; 0: a success
    json result;  // checked when not null
  };
  // The token is checked before the zone: an unknown zone without a token gives 403, and with it
  // 404. Code 7003 goes with an unknown zone, 7000 with a path that is not served. %2B is an
  // escaped plus sign, and %zz is not a valid escape, hence 400.
  const Case cases[] = {
      {kZone, "", 403, 9109, nullptr},
      {kZone, "wrong", 403, 9109, nullptr},
      {"/client/v4/zones/ffffffffffffffffffffffffffffffff", "", 403, 9109, nullptr},
      {kZone, kApiToken, 200, 0, zone},
      {kZone + "?per_page=5", kApiToken, 200, 0, zone},
      {"/client/v4/zones/ffffffffffffffffffffffffffffffff", kApiToken, 404, 7003, nullptr},
      {"/client/v4/zones/ffffffffffffffffffffffffffffffff/dns_records?name=nas.example.net", kApiToken, 404,
       7003, nullptr},
      {kZone + "/", kApiToken, 404, 7000, nullptr},
      {kZone + "/settings", kApiToken, 404, 7000, nullptr},
      {"/client/v4/user/tokens/verify", kApiToken, 404, 7000, nullptr},
      {Records("nas.example.net"), kApiToken, 200, 0, nullptr},
      {Records("a%2Bb.example.net"), kApiToken, 200, 0, nullptr},
      {Records("example.net"), kApiToken, 200, 0, json::array()},
      {Records("nas.example.net") + "&type=A", kApiToken, 200, 0, json::array()},
      {Records("%zz"), kApiToken, 400, 1004, nullptr},
  };
  std::vector<std::string> logged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " with token \"" + c.token + "\"");
    Api::Reply reply = api.Get(c.target, c.token);
    // Kept in step with the requests, refused ones too, since the account's log is compared with
    // this list at the end.
    logged.push_back("GET " + c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.headers.find("Content-Type: application/json"), std::string::npos) << reply.headers;
    EXPECT_EQ(reply.doc["success"], c.error == 0) << reply.body;
    EXPECT_EQ(reply.doc["messages"], json::array());
    if (c.error != 0) {
      EXPECT_EQ(reply.doc["errors"][0].value("code", 0), c.error) << reply.body;
      EXPECT_EQ(reply.doc["result"], nullptr);
    } else {
      EXPECT_EQ(reply.doc["errors"], json::array());
    }
    if (!c.result.is_null()) {
      EXPECT_EQ(reply.doc["result"], c.result) << reply.body;
    }
  }
  // The exact name only, with the record's own id when it has one.
  const json plus = api.Get(Records("a%2Bb.example.net")).doc;
  logged.push_back("GET " + Records("a%2Bb.example.net"));
  ASSERT_EQ(plus["result"].size(), 1u);
  EXPECT_EQ(plus["result"][0].value("id", ""), "00000000000000000000000000000001");
  EXPECT_EQ(plus["result"][0].value("content", ""), "b");
  EXPECT_EQ(plus["result_info"].value("total_count", 0), 1);
  const json nas = api.Get(Records("nas.example.net")).doc;
  logged.push_back("GET " + Records("nas.example.net"));
  // Just one, although NAS.example.net is in the account too: names are matched with their case.
  ASSERT_EQ(nas["result"].size(), 1u);
  EXPECT_EQ(nas["result"][0].value("content", ""), "a.cfargotunnel.com");

  EXPECT_EQ(cloud.Account()["requests"], json(logged));
  EXPECT_EQ(api.Stop(SIGTERM), 0);
}

TEST(CloudflareApiStandin, ScriptedFaults) {
  Cloud cloud;
  // One server runs through all cases while the script changes under it, so each request must take
  // its faults from the file as it is then.
  Api api(cloud.AccountPath());
  ASSERT_NE(api.Address(), "");
  struct Case {
    json script;
    std::string target;
    int status;
    bool success;
    std::function<void(Api::Reply&)> check;
  };
  // Some cases script a fault for one path and ask for the other: zoneStatus must leave the
  // records alone and recordsStatus the zone. With zoneSuccess false the status stays 200 and the
  // body reports the failure. hugeBody applies to both paths.
  const Case cases[] = {
      {{{"zoneStatus", 500}}, kZone, 500, false, nullptr},
      {{{"zoneStatus", 302}},
       kZone,
       302,
       false,
       [](Api::Reply& r) {
         EXPECT_NE(r.headers.find("Location: https://127.0.0.1:1/\r\n"), std::string::npos) << r.headers;
       }},
      {{{"zoneStatus", 500}}, Records("nas.example.net"), 200, true, nullptr},
      {{{"zoneSuccess", false}}, kZone, 200, false, nullptr},
      {{{"zoneAccount", "ffffffffffffffffffffffffffffffff"}},
       kZone,
       200,
       true,
       [](Api::Reply& r) {
         EXPECT_EQ(r.doc["result"]["account"].value("id", ""), "ffffffffffffffffffffffffffffffff");
       }},
      {{{"hugeBody", true}},
       kZone,
       200,
       true,
       [](Api::Reply& r) {
         // 1u << 20 is 1,048,576 bytes; the reply must be larger and still parse, with the right
         // zone id in it.
         EXPECT_GT(r.body.size(), 1u << 20);
         EXPECT_EQ(r.doc["result"].value("id", ""), kZoneId);
       }},
      {{{"hugeBody", true}},
       Records("nas.example.net"),
       200,
       true,
       [](Api::Reply& r) { EXPECT_GT(r.body.size(), 1u << 20); }},
      {{{"recordsStatus", 429}}, Records("nas.example.net"), 429, false, nullptr},
      {{{"recordsStatus", 429}}, kZone, 200, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.dump() + " " + c.target);
    ASSERT_NO_FATAL_FAILURE(cloud.Script(c.script));
    Api::Reply reply = api.Get(c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    ASSERT_FALSE(reply.doc.is_discarded()) << reply.body.substr(0, 200);
    // The default is the opposite of what is expected, so a reply without the key fails.
    EXPECT_EQ(reply.doc.value("success", !c.success), c.success);
    if (c.check) c.check(reply);
  }
  // Even a bad token is logged.
  EXPECT_EQ(api.Get(kZone, "wrong").status, 403);
  EXPECT_EQ(cloud.Account()["requests"].back(), "GET " + kZone);
  // One request per case and the one with the wrong token; changing the script in between must not
  // clear the log.
  EXPECT_EQ(cloud.Account()["requests"].size(), std::size(cases) + 1);
}

TEST(CloudflareApiStandin, RefusesOtherCommandLines) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"--state", "/x"},
      {"--state", "/x", "--cert", PKI() + "/server.pem", "--key", PKI() + "/server.key", "--port", "70000"},
      {"--state", "/x", "--cert", PKI() + "/server.pem", "--key", PKI() + "/server.key", "--verbose", "1"},
  };
  testing_support::TempDir dir;
  for (const auto& args : refused) {
    SCOPED_TRACE(json(args).dump());
    const auto run = testing_support::RunProgram(ApiStandin(), args, {}, dir.path(), 10s);
    // Status 2 marks a wrong command line, and the empty output means no ready line that a caller
    // could take for a running server.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
  }
}

// The route commands and the API each load the account, change it and write it back. Without the
// lock two of them could load the same state and the later write would drop the earlier change,
// leaving fewer than 6 records or 8 requests.
TEST(CloudflareAccount, ChangesFromBothProgramsAtOnceAreAllKept) {
  Cloud cloud;
  Api api(cloud.AccountPath());
  ASSERT_NE(api.Address(), "");
  ASSERT_NO_FATAL_FAILURE(cloud.LogIn());
  const std::string id = cloud.Create("nas", cloud.home().Path() + "/nas.json");
  ASSERT_NE(id, "");

  constexpr int kRoutes = 6, kRequests = 8;
  testing_support::TempDir logs;
  std::vector<std::unique_ptr<testing_support::Program>> routes;
  for (int i = 0; i < kRoutes; ++i) {
    // Started without waiting for the one before, so the six can overlap with each other and with
    // the requests; the exit statuses are collected afterwards.
    routes.push_back(std::make_unique<testing_support::Program>(
        Cloudflared(),
        std::vector<std::string>{"tunnel", "--origincert", cloud.CertPath(), "route", "dns", id,
                                 "h" + std::to_string(i) + ".example.net"},
        cloud.home().Env(), logs.path()));
  }
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(api.Get(kZone).status, 200);
  for (auto& route : routes) EXPECT_EQ(route->Wait(10s).exit_code, 0);

  const json account = cloud.Account();
  EXPECT_EQ(account["records"].size(), static_cast<size_t>(kRoutes));
  EXPECT_EQ(account["requests"].size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(account["tunnels"].size(), 1u);
}

}  // namespace
}  // namespace cloudflared_standin
