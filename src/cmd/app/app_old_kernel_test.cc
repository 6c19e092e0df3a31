// The app as DSM 7's oldest kernel runs it: under lighttpd through scripts/app-dev, with the app
// started by the old_kernel filter of Linux 3.2's system calls (no getrandom, no memfd_create).
// Skipped where the filter cannot be set or app-dev cannot run.
#include <gtest/gtest.h>

#include "cmd/app/app_under_lighttpd.h"

namespace {

using namespace app_cgi_testing;

class AppOnLinux32 : public AppUnderLighttpd {
 protected:
  void SetUp() override {
    const testing_support::ProgramResult probe =
        testing_support::RunProgram(env("OLD_KERNEL"), {"3.2", testing_support::TrueProgram()}, {kPath}, "/");
    if (probe.exit_code == 77) GTEST_SKIP() << probe.err;
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    AppUnderLighttpd::SetUp();
  }
  std::vector<std::string> moreAppDevOptions() const override { return {"--cgi-under", env("OLD_KERNEL") + " 3.2"}; }
};

// The administrator's sign-in runs the DSM bridge (from an unlinked copy where memfd_create is
// missing) and the save takes a random id and replaces the settings file.
TEST_F(AppOnLinux32, SavesAndListsAService) {
  writeDSMSettings(dsmSettings(5000, 5001));
  const Json added = data("ports.upsert", {{"name", "Gitea"}, {"protocol", "tcp"}, {"port", 3000},
                                           {"enabled", false}, {"confirmExposure", false}});
  std::string id;
  for (const Json& e : added["entries"]) {
    if (e["source"] == "custom") id = e["id"].get<std::string>();
  }
  ASSERT_EQ(id.rfind("custom-", 0), 0u) << added.dump() << log();

  const Json listed = data("ports.list", Json::object());
  bool found = false;
  for (const Json& e : listed["entries"]) {
    if (e["id"] == id) {
      found = true;
      EXPECT_EQ(e["name"], "Gitea");
      EXPECT_EQ(e["port"], 3000);
    }
  }
  EXPECT_TRUE(found) << listed.dump();
  EXPECT_EQ(listed["revision"], 1);
}

}  // namespace
