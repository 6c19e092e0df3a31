// The app's port, external-settings and binary methods as the package's page calls them: the
// built app under lighttpd (scripts/app-dev), an administrator's session, DSM's web-server
// settings written where the app reads them, and the DSM web API stand-in on loopback. Needs
// root, lighttpd and curl; skips where mount namespaces or overlays are refused.
#include <signal.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmd/app/app_in_namespace.h"
#include "cmd/app/app_under_lighttpd.h"
#include "testing/process.h"

namespace {

using namespace app_cgi_testing;

// Builds the params of a new service: no "id" member. A caller that means an existing service adds
// p["id"] itself, as the refusal cases below do.
Json upsertParams(const std::string& name, int port, bool enabled, bool confirm) {
  return {{"name", name},
          {"protocol", "tcp"},
          {"port", port},
          {"enabled", enabled},
          {"confirmExposure", confirm}};
}

// Finds an entry by its id. The pointer leads into `snapshot`, so the snapshot must be a named
// value that outlives it; null means that the entry, or the whole list, is missing.
const Json* entry(const Json& snapshot, const std::string& id) {
  // Checked first because operator[] on a const Json must not be given a key that is missing.
  if (!snapshot.is_object() || !snapshot.contains("entries")) return nullptr;
  for (const Json& e : snapshot["entries"]) {
    if (e["id"] == id) return &e;
  }
  return nullptr;
}

// Picks the administrator's own services out of a ports answer, in the order listed. They are
// copies, so the result stays good after the snapshot is gone; anything but a ports snapshot gives
// an empty vector.
std::vector<Json> customEntries(const Json& snapshot) {
  std::vector<Json> found;
  if (!snapshot.is_object() || !snapshot.contains("entries")) return found;
  for (const Json& e : snapshot["entries"]) {
    if (e["source"] == "custom") found.push_back(e);
  }
  return found;
}

// Looks at the app's data directory from outside, so that a test can compare what the app answered
// with what it left on disk.
class AppMethods : public AppUnderLighttpd {
 protected:
  fs::path portsFile() const { return dir_ / "var" / "ports.json"; }

  // The names directly in the data directory, without descending. As a set they compare equal
  // whatever order the directory is read in, and a stray file left by a refused call shows up as a
  // difference.
  std::set<std::string> dataFiles() const {
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_ / "var"))
      names.insert(e.path().filename().string());
    return names;
  }
};

// Follows one revision counter from 0 to 2 through two edits, then checks the saved file against
// the answers, and last changes DSM's own port under an unchanged store.
TEST_F(AppMethods, PortsShowDSMsPortsAndKeepTheAdministratorsChoices) {
  // Not the usual 5000 and 5001, so the ports listed below must come from this file and cannot be
  // built-in defaults.
  writeDSMSettings(dsmSettings(5002, 5003));

  Json listed = data("ports.list", Json::object());
  EXPECT_EQ(listed["detection"], "ready") << listed.dump();
  // Nothing has been edited yet. Each of the two edits below adds one, which is why 2 is expected
  // after them.
  EXPECT_EQ(listed["revision"], 0);
  ASSERT_EQ(listed["entries"].size(), 2u) << listed.dump();
  // The first element spells out its type so that the braced list has one; the second pair is then
  // converted to it.
  for (const auto& [id, port] : {std::pair<std::string, int>{"dsm-http", 5002}, {"dsm-https", 5003}}) {
    const Json* e = entry(listed, id);
    ASSERT_NE(e, nullptr) << id << " missing in " << listed.dump();
    EXPECT_EQ((*e)["port"], port) << e->dump();
    EXPECT_EQ((*e)["source"], "dsm");
    EXPECT_EQ((*e)["state"], "disabled");
  }
  // Both DSM entries are disabled, and a disabled entry has no place in the plan.
  EXPECT_TRUE(listed["plan"]["mappings"].empty());

  // Enabled and confirmed together: enabling without the confirmation is refused, as the next test
  // shows.
  const Json added = data("ports.upsert", upsertParams("Gitea", 3000, true, true));
  const std::vector<Json> custom = customEntries(added);
  ASSERT_EQ(custom.size(), 1u) << added.dump();
  EXPECT_EQ(custom[0]["name"], "Gitea");
  EXPECT_EQ(custom[0]["port"], 3000);
  EXPECT_EQ(custom[0]["state"], "ready");

  const Json exposed =
      data("ports.dsmset", {{"id", "dsm-https"}, {"enabled", true}, {"confirmExposure", true}});
  ASSERT_NE(entry(exposed, "dsm-https"), nullptr) << exposed.dump();
  EXPECT_EQ((*entry(exposed, "dsm-https"))["state"], "ready");
  EXPECT_EQ((*entry(exposed, "dsm-http"))["state"], "disabled");
  std::set<int> mapped;
  // Collected into a set because the order of the mappings does not matter here. 3000 is the
  // custom service and 5003 DSM's HTTPS port; 5002 must be absent, since dsm-http was never
  // enabled.
  for (const Json& m : exposed["plan"]["mappings"]) mapped.insert(m["port"].get<int>());
  EXPECT_EQ(mapped, (std::set<int>{3000, 5003})) << exposed.dump();
  EXPECT_EQ(exposed["revision"], 2);

  // What the daemon reads: the choices, owner-only, with the revision the app answered.
  Json saved = Json::parse(testing_support::ReadFile(portsFile().string()), nullptr, false);
  EXPECT_EQ(saved["dsmHTTPS"], true) << saved.dump();
  EXPECT_EQ(saved["dsmHTTP"], false);
  EXPECT_EQ(saved["revision"], 2);
  ASSERT_EQ(saved["custom"].size(), 1u);
  // The id in the file is the one the page was given, so a later edit or delete by that id finds
  // this service.
  EXPECT_EQ(saved["custom"][0]["id"], custom[0]["id"]);
  EXPECT_EQ(saved["custom"][0]["confirmed"], true);
  // Masks out the owner's bits: a single permission left to the group or to others makes the
  // result differ from none.
  EXPECT_EQ(fs::status(portsFile()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  // DSM moving its HTTPS port onto the custom service puts that service in conflict.
  writeDSMSettings(dsmSettings(5002, 3000));
  // No edit comes between the new settings and this call, so the conflict has to be worked out
  // while listing: the custom service is still on 3000, and DSM's HTTPS port is now 3000 too.
  const Json moved = data("ports.list", Json::object());
  // at() throws on an empty list, which fails the test instead of reading past the end.
  EXPECT_EQ(customEntries(moved).at(0)["state"], "conflict") << moved.dump();
}

// Runs a table of bad edits against one saved service. Each must give its code and message and
// leave both the file's bytes and the directory's list of names unchanged.
TEST_F(AppMethods, RefusedPortEditsLeaveTheSettingsFileAsItWas) {
  writeDSMSettings(dsmSettings(5000, 5001));
  // Disabled and unconfirmed, which is allowed. It gives the cases a service to collide with on
  // 3000, a real id to use, and a settings file that already exists.
  const Json made = data("ports.upsert", upsertParams("Gitea", 3000, false, false));
  ASSERT_EQ(customEntries(made).size(), 1u) << made.dump();
  const std::string gitea = customEntries(made)[0]["id"];

  struct Case {
    std::string name;
    std::string method;
    Json params;
    std::string code;
    std::string message;  // ending in ": ", a prefix
  };
  const std::string conflict = "port conflicts with another TCP service";
  const std::string invalid = "invalid port settings";
  // Each case is meant to have one flaw. The conflict cases stay disabled so that the missing
  // confirmation cannot be the reason, and the others use 8080, which nothing else here holds.
  const std::vector<Case> cases = {
      {"DSM's HTTPS port", "ports.upsert", upsertParams("web", 5001, false, false), "port_conflict",
       conflict},
      {"DSM's HTTP port", "ports.upsert", upsertParams("web", 5000, false, false), "port_conflict", conflict},
      {"another service's port", "ports.upsert", upsertParams("web", 3000, false, false), "port_conflict",
       conflict},
      {"enabled unconfirmed", "ports.upsert", upsertParams("web", 8080, true, false),
       "port_confirmation_required", "administrator must confirm service exposure"},
      {"enabling a service unconfirmed", "ports.upsert",
       [&] {
         // Same name and port as the saved service, now with its id: it must not count as a
         // conflict with itself, so the missing confirmation is what is left to refuse.
         Json p = upsertParams("Gitea", 3000, true, false);
         p["id"] = gitea;
         return p;
       }(),
       "port_confirmation_required", "administrator must confirm service exposure"},
      {"DSM exposed unconfirmed",
       "ports.dsmset",
       {{"id", "dsm-http"}, {"enabled", true}, {"confirmExposure", false}},
       "port_confirmation_required",
       "administrator must confirm service exposure"},
      {"no such DSM entry",
       "ports.dsmset",
       {{"id", "dsm-ftp"}, {"enabled", false}, {"confirmExposure", false}},
       "bad_request",
       invalid},
      {"an unknown id",
       "ports.delete",
       {{"id", "custom-0123456789abcdef0123456789abcdef"}},
       "bad_request",
       invalid},
      {"not an id", "ports.delete", {{"id", "../ports"}}, "bad_request", invalid},
      {"an upsert of an unknown id", "ports.upsert",
       [] {
         Json p = upsertParams("web", 8080, false, false);
         p["id"] = "custom-0123456789abcdef0123456789abcdef";
         return p;
       }(),
       "bad_request", invalid},
      {"an empty name", "ports.upsert", upsertParams("", 8080, false, false), "bad_request", invalid},
      {"port 0", "ports.upsert", upsertParams("web", 0, false, false), "bad_request", invalid},
      {"an unknown member", "ports.upsert",
       [] {
         // Everything else in these params is acceptable, so the refusal must come from the extra
         // member.
         Json p = upsertParams("web", 8080, false, false);
         p["targetHost"] = "10.0.0.1";
         return p;
       }(),
       "bad_request", "invalid params: "},
      {"an unknown member in a delete",
       "ports.delete",
       {{"id", gitea}, {"force", true}},
       "bad_request",
       "invalid params: "},
      {"an unknown member in a list", "ports.list", {{"all", true}}, "bad_request", "invalid params: "},
  };
  // Taken once, before the first case. Every case is compared with this same state, so a change
  // slipped in by one case also fails those after it.
  const std::string before = testing_support::ReadFile(portsFile().string());
  const std::set<std::string> files = dataFiles();
  // With an empty text here the comparisons in the loop would prove nothing.
  ASSERT_FALSE(before.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = call(request(c.method, c.params), kAdmin).json();
    EXPECT_EQ(answer["success"], false) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code) << answer.dump() << log();
    // A missing member reads as null on this non-const Json; the is_string check keeps get from
    // throwing, and the comparison below then fails with an empty message.
    const Json& text = answer["error"]["message"];
    const std::string message = text.is_string() ? text.get<std::string>() : "";
    // After "invalid params: " comes detail that this test leaves open, so just the start is
    // compared; every other message must match in full.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(testing_support::ReadFile(portsFile().string()), before);
    EXPECT_EQ(dataFiles(), files);
  }
}

// Races an add against a delete for four rounds. A lost update would show either as a wrong number
// of services or as a revision that grew by less than two.
TEST_F(AppMethods, EditsAtTheSameTimeAreAllKeptAndTheRevisionOnlyGrows) {
  writeDSMSettings(dsmSettings(5000, 5001));
  const Json first = data("ports.upsert", upsertParams("svc-0", 9000, false, false));
  ASSERT_EQ(customEntries(first).size(), 1u) << first.dump();
  std::string previous = customEntries(first)[0]["id"];
  int revision = first["revision"];

  // Each round adds one service while another request deletes the one before it.
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Round 1 adds svc-1 on port 9001 and deletes svc-0, round 2 adds svc-2 on 9002 and deletes
    // svc-1, and so on; names and ports never repeat, so no round can run into a port conflict.
    const std::string name = "svc-" + std::to_string(round);
    const std::unique_ptr<testing_support::Program> upsert =
        send(request("ports.upsert", upsertParams(name, 9000 + round, false, false)), kAdmin);
    const std::unique_ptr<testing_support::Program> remove =
        send(request("ports.delete", {{"id", previous}}), kAdmin);
    // Received only after both requests have been sent, so that they can overlap. Which one the
    // app finishes first is not fixed.
    std::vector<Json> answers = {receive(*upsert).json(), receive(*remove).json()};
    for (Json& answer : answers) {
      ASSERT_EQ(answer["success"], true) << answer.dump() << log();
      // Either edit may come first, so each answer is allowed both values: starting from revision
      // 1, one answer carries 2 and the other 3.
      EXPECT_GT(answer["data"]["revision"], revision) << answer.dump();
      EXPECT_LE(answer["data"]["revision"], revision + 2) << answer.dump();
    }
    const Json now = data("ports.list", Json::object());
    // Both edits must have counted, exactly once each.
    EXPECT_EQ(now["revision"], revision + 2) << now.dump();
    const std::vector<Json> custom = customEntries(now);
    // Two services here would mean that the delete was lost, none that the add was.
    ASSERT_EQ(custom.size(), 1u) << now.dump();
    EXPECT_EQ(custom[0]["name"], name);
    EXPECT_EQ(custom[0]["port"], 9000 + round);
    previous = custom[0]["id"];
    revision = now["revision"];
  }
  Json saved = Json::parse(testing_support::ReadFile(portsFile().string()), nullptr, false);
  // The first add makes revision 1 and the four rounds add two each, so the file ends at 9, the
  // same number the last list answered.
  EXPECT_EQ(saved["revision"], revision) << saved.dump();
}

// The DSM web API stand-in on a loopback port of its own, stopped with the test.
class WebAPI {
 public:
  WebAPI(const fs::path& dir, const std::string& name, const std::string& token) : port_(freePort()) {
    const fs::path config = dir / (name + ".json");
    writeFile(config, R"({"hostname":")" + name +
                          R"(","httpPort":5000,"httpsPort":5001,)"
                          R"("sessions":[{"id":"S1","token":")" +
                          token + R"(","account":"admin"}]})");
    program_ = std::make_unique<testing_support::Program>(
        env("DSM_WEBAPI"), std::vector<std::string>{config.string(), std::to_string(port_)},
        std::vector<std::string>{kPath}, (dir / "logs").string());
  }
  ~WebAPI() {
    ::kill(program_->pid(), SIGTERM);
    // Waits for the process to be gone before the fixture's directory is cleared away. EXPECT
    // rather than ASSERT, which cannot be used in a destructor.
    const testing_support::ProgramResult r = program_->Wait(10s);
    EXPECT_EQ(r.exit_code, 0) << "the DSM web API stand-in did not stop cleanly: " << r.err;
  }
  WebAPI(const WebAPI&) = delete;
  WebAPI& operator=(const WebAPI&) = delete;

  // Whether it takes connections within a few seconds.
  bool Listening() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!accepts(port_)) {
      // Gives up at once when the program has ended, rather than waiting out the deadline.
      if (!program_->Running() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  int port() const { return port_; }

 private:
  int port_;
  // Held by pointer because it can be started only once the constructor has written its config
  // file.
  std::unique_ptr<testing_support::Program> program_;
};

TEST_F(AppMethods, ExternalSettingsComeFromDSMsHTTPPortWithTheCallersSession) {
  ASSERT_FALSE(env("DSM_WEBAPI").empty()) << "DSM_WEBAPI is not set";
  // One stand-in knows the caller's session; the other knows S1 with another token.
  WebAPI knows(dir_, "nas", "T1");
  WebAPI other(dir_, "elsewhere", "T9");
  ASSERT_TRUE(knows.Listening());
  ASSERT_TRUE(other.Listening());
  const int nobody = freePort();

  struct Case {
    std::string name;
    std::string settings;  // DSM.json; empty: none
    std::string error;     // empty: the first stand-in's answer
  };
  const std::vector<Case> cases = {
      {"DSM's HTTP port", dsmSettings(knows.port(), 5001), ""},
      {"a web API that refuses the token", dsmSettings(other.port(), 5001), "external_unavailable"},
      {"only DSM's HTTPS port is the web API", dsmSettings(nobody, knows.port()), "external_unavailable"},
      {"DSM's settings unreadable", "{", "external_unavailable"},
      {"no DSM settings", "", "external_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the case before is still there, so this case has to remove it; the others
    // overwrite it.
    if (c.settings.empty()) {
      fs::remove(dir_ / "www" / "DSM.json");
    } else {
      writeDSMSettings(c.settings);
    }
    Json answer = call(request("external.get", Json::object()), kAdmin).json();
    if (!c.error.empty()) {
      EXPECT_EQ(answer["success"], false) << answer.dump();
      EXPECT_EQ(answer["error"]["code"], c.error) << answer.dump() << log();
      continue;
    }
    ASSERT_EQ(answer["success"], true) << answer.dump() << log();
    EXPECT_EQ(answer["data"], (Json{{"hostname", "nas"}, {"http_port", 5000}, {"https_port", 5001}}));
  }
}

// Separates two kinds of refusal: a product name the app does not know is a bad request, while a
// known product fails with one general message because no daemon answers.
TEST_F(AppMethods, BinaryMethodsWithoutTheDaemon) {
  struct Case {
    std::string method;
    Json params;
    std::string code;
    std::string message;
  };
  const std::string failed = "binary operation failed; inspect status";
  // The names must match exactly: "cloudflare" lacks the final d, and "NetBird" differs from
  // "netbird" in case alone.
  const std::vector<Case> cases = {
      {"binaries.update", {{"product", "cloudflare"}}, "bad_request", "unknown binary"},
      {"binaries.check", {{"product", ""}}, "bad_request", "unknown binary"},
      {"binaries.status", {{"product", "NetBird"}}, "bad_request", "unknown binary"},
      {"binaries.rollback", {{"product", "netbird"}}, "binary_failed", failed},
      {"binaries.status", {{"product", "cloudflared"}}, "binary_failed", failed},
      {"binaries.update", {{"product", "tailscale"}}, "binary_failed", failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    Json answer = call(request(c.method, c.params), kAdmin).json();
    EXPECT_EQ(answer["success"], false) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code) << answer.dump() << log();
    EXPECT_EQ(answer["error"]["message"], c.message) << answer.dump();
  }
}

TEST_F(AppMethods, BinaryMethodsReachTheDaemonOnItsSocketInTheDataDirectory) {
  ASSERT_FALSE(env("LINKD_FEEDTEST").empty()) << "LINKD_FEEDTEST is not set";
  // linkd keeps its socket in VAR/connect: with DIR/var as VAR it lies in the app's data directory.
  const std::string target = (dir_ / "target").string();
  const std::string var = (dir_ / "var").string();
  // Runs the same program as a short-lived command against the daemon's target and var; its exit
  // code tells whether the daemon answered.
  const auto linkd = [&](const std::string& action) {
    return testing_support::RunProgram(env("LINKD_FEEDTEST"), {action, target, var}, {kPath},
                                       (dir_ / "logs").string());
  };
  testing_support::Program daemon(env("LINKD_FEEDTEST"), {"serve", target, var}, {kPath},
                                  (dir_ / "logs").string());
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (linkd("status").exit_code != 0) {
    // A daemon that has died fails the test at once with its own error output. Wait is evaluated
    // only when the assertion fails.
    ASSERT_TRUE(daemon.Running()) << "linkd ended: " << daemon.Wait(0ms).err;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "linkd did not start";
    std::this_thread::sleep_for(50ms);
  }

  Json rollback = call(request("binaries.rollback", {{"product", "netbird"}}), kAdmin).json();
  EXPECT_EQ(rollback["success"], false) << rollback.dump();
  // Nothing has been installed, so there is nothing to go back to. Without a daemon the same call
  // gives binary_failed, so this code shows that the request got through.
  EXPECT_EQ(rollback["error"]["code"], "binary_no_previous") << rollback.dump() << log();
  Json status = call(request("binaries.status", {{"product", "netbird"}}), kAdmin).json();
  ASSERT_EQ(status["success"], true) << status.dump() << log();
  EXPECT_EQ(status["data"]["product"], "netbird") << status.dump();
  EXPECT_EQ(status["data"]["busy"], false) << status.dump();

  EXPECT_EQ(linkd("stop").exit_code, 0);
  EXPECT_EQ(daemon.Wait(15s).exit_code, 0);
}

// The ports of the endpoints in an IPv6 status on the namespace's address.
std::set<int> endpointPorts(const Json& status) {
  std::set<int> found;
  if (!status.is_object() || !status.contains("endpoints")) return found;
  for (const Json& e : status["endpoints"]) {
    // Endpoints on any other address are passed over, so the sets compared below speak for the
    // namespace's global address alone.
    if (e["address"]["ip"] == "2a00:1:2::5") found.insert(e["port"]["number"].get<int>());
  }
  return found;
}

// Takes one service through its life: read without a daemon, published by it, withdrawn through
// the app, and last the daemon killed to see what the app makes of an old observation.
TEST_F(AppInNetworkNamespace, ACustomServiceReachesIPv6ThroughTheDaemon) {
  ASSERT_FALSE(env("LINKD_FEEDTEST").empty()) << "LINKD_FEEDTEST is not set";
  const std::string settings = dsmSettings(5000, 5001);
  writeDSMSettings(settings);
  linkd::DSMSettings forTheDaemon(settings);  // the daemon's copy of DSM's settings

  const Json added = data("ports.upsert", upsertParams("Gitea", 3000, true, true));
  ASSERT_EQ(customEntries(added).size(), 1u) << added.dump();
  data("ports.dsmset", {{"id", "dsm-https"}, {"enabled", true}, {"confirmExposure", true}});

  // Without the daemon: the address and the exposed services, read from the system and the store.
  const Json alone = data("ipv6.status", Json::object());
  ASSERT_TRUE(alone["addresses"].is_array()) << alone.dump();
  ASSERT_EQ(alone["addresses"].size(), 1u) << alone.dump();
  EXPECT_EQ(alone["addresses"][0]["ip"], "2a00:1:2::5");
  EXPECT_EQ(alone["addresses"][0]["interface"], "v0");
  // DSM's HTTP port 5000 is absent because dsm-http was never enabled.
  EXPECT_EQ(endpointPorts(alone), (std::set<int>{3000, 5001})) << alone.dump();

  Daemon daemon(dir_);
  ASSERT_TRUE(daemon.Started()) << "linkd did not start";
  // Sent to the daemon's own socket, past the app: this test is about the ports, and connecting
  // through the app is not part of it.
  const Json connected = daemon.Post("connect", R"({"provider":"ipv6","confirmExposure":true})");
  ASSERT_EQ(connected["status"]["state"], "connected") << connected.dump();

  // The reconciler publishes the custom service and reports the plan applied, as the page sees it.
  const auto daemonURLs = [&] {
    std::set<std::string> urls;
    const Json status = daemon.Post("status", "");
    // Post gives something other than an object when there was no JSON answer; indexing that would
    // go wrong, so the set stays empty and the caller polls again.
    if (!status.is_object()) return urls;
    for (const Json& c : status["status"]["connections"]) {
      if (c["provider"] != "ipv6" || !c.contains("endpoints")) continue;
      for (const Json& e : c["endpoints"]) urls.insert(e["url"].get<std::string>());
    }
    return urls;
  };
  EXPECT_TRUE(waitFor([&] { return daemonURLs().count("[2a00:1:2::5]:3000") == 1; }, 20s))
      << "the custom service never reached IPv6";
  EXPECT_TRUE(waitFor([&] { return data("ports.list", Json::object())["mappingState"] == "applied"; }, 25s))
      << data("ports.list", Json::object()).dump();

  // With the daemon: the same inspection.
  const Json beside = data("ipv6.status", Json::object());
  EXPECT_EQ(beside["addresses"], alone["addresses"]);
  EXPECT_EQ(endpointPorts(beside), endpointPorts(alone)) << beside.dump();

  // Withdrawn through the app, gone from the daemon's endpoints.
  const std::string id = customEntries(added)[0]["id"];
  data("ports.delete", {{"id", id}});
  EXPECT_TRUE(waitFor([&] { return daemonURLs().count("[2a00:1:2::5]:3000") == 0; }, 20s));
  EXPECT_EQ(endpointPorts(data("ipv6.status", Json::object())), (std::set<int>{5001}));

  // The daemon killed: its last observation is no longer taken as current, on the next call.
  EXPECT_TRUE(waitFor([&] { return data("ports.list", Json::object())["mappingState"] == "applied"; }, 25s));
  // Killed only after the state was seen as applied, so that the change below can be put down to
  // the daemon's end. Kill also waits for the process, and the destructor then finds it not
  // running and sends no stop.
  daemon.Kill();
  // Asked once, without polling: the very first call after the kill must already notice.
  EXPECT_EQ(data("ports.list", Json::object())["mappingState"], "needs-attention");
}

// An update started, followed and rolled back from the page, by a real linkd fetching from the
// release-feed stand-in on its fixed ports.
TEST_F(AppMethods, BinaryUpdateStartedFollowedAndRolledBack) {
  for (const char* name : {"LINKD_FEEDTEST", "FEED_SERVER_BINARY", "FEED_PKI_DIR"}) {
    ASSERT_FALSE(env(name).empty()) << name << " is not set";
  }
  // Declared before the daemon, so it is destroyed after it and the daemon never outlives its
  // feed.
  std::unique_ptr<testing_support::Program> feed;
  // Each download takes `pace`, so that the polls below see it going on.
  std::chrono::milliseconds pace = 1000ms;
  const auto publish = [&](const std::string& version) {
    // The old feed must be gone first, because the new one needs the same fixed ports; assigning
    // alone would start the new one while the old still held them.
    feed.reset();
    feed = startFeed(dir_, {"--netbird", version, "--pace-ms", std::to_string(pace.count())});
    return feed != nullptr;
  };

  ASSERT_TRUE(publish("0.78.1")) << "the feed stand-in did not start";
  Daemon daemon(dir_);
  ASSERT_TRUE(daemon.Started()) << "linkd did not start";

  const auto status = [&] { return data("binaries.status", {{"product", "netbird"}}); };
  // A poll starts the app under lighttpd: on a slow machine (or under an emulator) a few polls
  // take longer than a second, and the downloads are paced to last as long as those.
  const auto begun = std::chrono::steady_clock::now();
  status();
  const auto poll = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  // A download should span about four polls. If a poll takes 200 ms, 800 is below 1000 and the
  // feed stays; at 400 ms the pace becomes 1600 ms, and the feed is restarted because it takes its
  // pace at start.
  if (4 * poll > pace) {
    pace = 4 * poll;
    ASSERT_TRUE(publish("0.78.1")) << "the feed stand-in did not restart";
  }
  // Polls until the phase is `phase`; the phases seen on the way.
  const auto until = [&](const std::string& phase) {
    // Phases are sampled, so one shorter than a poll can be missed; the pace set above is what
    // makes "downloading" dependable. EXPECT is used because a lambda that returns a value cannot
    // hold an ASSERT.
    std::set<std::string> seen;
    EXPECT_TRUE(waitFor(
        [&] {
          const Json now = status();
          seen.insert(now["phase"].is_string() ? now["phase"].get<std::string>() : "");
          return now["phase"] == phase;
        },
        60s))
        << "never " << phase << ": " << status().dump();
    return seen;
  };

  // Answered at once, queued; followed through the download to ready.
  EXPECT_EQ(data("binaries.update", {{"product", "netbird"}})["phase"], "queued");
  // Sent while the first update is still under way, which the paced download ensures; a second one
  // is refused, not queued behind it.
  Json busy = call(request("binaries.update", {{"product", "netbird"}}), kAdmin).json();
  EXPECT_EQ(busy["error"]["code"], "binary_busy") << busy.dump();
  const std::set<std::string> phases = until("ready");
  EXPECT_EQ(phases.count("downloading"), 1u) << fmt::format("{}", fmt::join(phases, ", "));
  EXPECT_EQ(status()["current"], "0.78.1");

  ASSERT_TRUE(publish("0.78.2")) << "the feed stand-in did not restart";
  // The phase was still "ready" from the first update, so the queued answer shows that a new run
  // began, and the version checked after it shows that the run took effect.
  EXPECT_EQ(data("binaries.update", {{"product", "netbird"}})["phase"], "queued");
  until("ready");
  EXPECT_EQ(status()["current"], "0.78.2");

  // The feed now offers 0.78.2 alone, so the return to 0.78.1 has to come from what the daemon
  // kept.
  EXPECT_EQ(data("binaries.rollback", {{"product", "netbird"}})["phase"], "queued");
  until("ready");
  const Json back = status();
  EXPECT_EQ(back["current"], "0.78.1") << back.dump();
  // The two versions have changed places: the one rolled back from is kept as the previous one.
  EXPECT_EQ(back["previous"], "0.78.2") << back.dump();
}

}  // namespace
