// IPv6 inspection and the IPv6 selection against the real kernel, in a network namespace of
// the test's own. Skipped where the machine does not allow namespaces.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "base/json.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace provider {
namespace {

// Owns one network namespace for the lifetime of the object: the constructor creates it, and the
// destructor deletes it only if that creation succeeded. The process id in the name keeps test
// processes running at the same time apart. Tests within one process reuse the name, which works
// because each fixture is destroyed before the next is built.
class Namespace {
 public:
  Namespace() : name_("corvane-" + std::to_string(::getpid())) {
    ok_ = Sh("ip netns add " + name_);
  }
  ~Namespace() {
    if (ok_) Sh("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  // Only the first simple command of `cmd` runs inside the namespace; a redirection or anything
  // after a semicolon is handled by the outer shell.
  bool In(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }
  const std::string& name() const { return name_; }

  // The braces make the silencing apply to the command as a whole, while a redirection inside
  // `cmd` still takes precedence for its own output. Success means exit status 0, nothing else.
  static bool Sh(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0; }

 private:
  std::string name_;
  bool ok_ = false;
};

class NetnsTest : public ::testing::Test {
 protected:
  // The helper is checked before the namespace, so a missing NETNS_HELPER fails the test even on a
  // machine where it would otherwise be skipped.
  void SetUp() override {
    helper_ = std::getenv("NETNS_HELPER") ? std::getenv("NETNS_HELPER") : "";
    ASSERT_FALSE(helper_.empty());
    if (!ns_.ok()) GTEST_SKIP() << "network namespaces are not available here";
    // Keep addresses on a link that goes down, so the up filter is what drops them.
    ASSERT_TRUE(ns_.In("sysctl -w net.ipv6.conf.all.keep_addr_on_down=1"));
    // New interfaces copy the default settings when they are created, so this has to come before
    // the veth pair is added.
    ASSERT_TRUE(ns_.In("sysctl -w net.ipv6.conf.default.keep_addr_on_down=1"));
    ASSERT_TRUE(ns_.In("ip link add v0 type veth peer name v1"));
    ASSERT_TRUE(ns_.In("ip link set lo up"));
    ASSERT_TRUE(ns_.In("ip link set v0 up"));
    ASSERT_TRUE(ns_.In("ip link set v1 up"));
    // With nodad an address is usable at once instead of staying tentative during duplicate
    // address detection. Apart from the first, each address breaks a different rule.
    for (const char* cmd : {
             "ip -6 addr add 2a00:1:2::5/64 dev v0 nodad",                     // stable, global: kept
             "ip -6 addr add 2a00:1:2::6/64 dev v0 nodad preferred_lft 0",     // deprecated
             "ip -6 addr add fd00::1/64 dev v0 nodad",                          // unique local
             "ip -6 addr add 2001:db8::1/64 dev v0 nodad",                      // documentation
             "ip -6 addr add 2a00:1:3::7/64 dev v1 nodad",                      // on a link set down below
             "ip -6 addr add 2a00:1:4::1/128 dev lo nodad",                     // loopback
         }) {
      ASSERT_TRUE(ns_.In(cmd)) << cmd;
    }
    // Taking v1 down also costs its peer v0 the carrier, but v0 stays administratively up, and its
    // address is still expected in the result.
    ASSERT_TRUE(ns_.In("ip link set v1 down"));
  }

  // The output file lies in the same directory that the selection mode uses for its data. A failed
  // run is recorded without ending the test, so the caller can still show what was printed.
  std::string Run(const std::string& args) {
    const std::string out = dir_.path() + "/out";
    EXPECT_TRUE(ns_.In(helper_ + " " + args + " > " + out));
    return testing_support::ReadFile(out);
  }

  Namespace ns_;
  testing_support::TempDir dir_;
  std::string helper_;
};

TEST_F(NetnsTest, InspectionSeesOnlyStableGlobalAddressesOnUpLinks) {
  const std::string out = Run("inspect");
  auto status = base::json::Parse(out);
  ASSERT_TRUE(status.ok()) << out;
  EXPECT_EQ((*status)["state"], "available") << out;
  EXPECT_EQ((*status)["reason"], "external_unverified");
  ASSERT_EQ((*status)["addresses"].size(), 1u) << out;
  EXPECT_EQ((*status)["addresses"][0]["ip"], "2a00:1:2::5");
  EXPECT_EQ((*status)["addresses"][0]["interface"], "v0");
  EXPECT_EQ((*status)["addresses"][0]["prefixBits"], 64);
  EXPECT_EQ((*status)["endpoints"][0]["url"], "https://[2a00:1:2::5]:5001/");
}

TEST_F(NetnsTest, SelectionConnectsRestoresDisconnectsAndForgets) {
  std::istringstream lines(Run("selection " + dir_.path()));
  std::vector<base::json::Value> steps;
  for (std::string line; std::getline(lines, line);) {
    auto v = base::json::Parse(line);
    ASSERT_TRUE(v.ok()) << line;
    steps.push_back(*v);
  }
  ASSERT_EQ(steps.size(), 6u);
  const std::string url = "https://[2a00:1:2::5]:5001/";
  EXPECT_EQ(steps[0]["error"], "");
  EXPECT_EQ(steps[0]["state"], "connected");
  EXPECT_EQ(steps[0]["urls"], base::json::Value::array({url}));
  EXPECT_EQ(steps[1]["urls"], base::json::Value::array({url}));
  // The helper fills this line from a braced list, evaluated left to right, so its state was read
  // before the restore ran. Only the error says something here; the restored state is checked on
  // the next line.
  EXPECT_EQ(steps[2]["error"], "");     // a restarted daemon restores from the files
  EXPECT_EQ(steps[3]["state"], "connected");
  EXPECT_EQ(steps[3]["urls"], base::json::Value::array({url}));
  EXPECT_EQ(steps[4]["error"], "");
  EXPECT_EQ(steps[4]["state"], "disconnected");
  EXPECT_EQ(steps[5]["error"], "");
  // Disabling alone keeps the mappings in this file, so the null shows that forget cleared them
  // and left a disabled file behind.
  EXPECT_EQ(testing_support::ReadFile(dir_.path() + "/ipv6.json"),
            R"({"schema":1,"enabled":false,"confirmExposure":false,"mappings":null})");
}

}  // namespace
}  // namespace provider
