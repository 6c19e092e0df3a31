/*
 * Runs AccountUID over a small account file written to a temporary folder, so the answers do not
 * depend on the accounts of the machine. One table of names is compared as text, and two closing
 * checks look at the kind of error rather than its wording.
 */
#include "base/account.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/unix_http.h"

namespace base {
namespace {

TEST(AccountUID, ReadsTheAccountFileItself) {
  testing_support::TempDir dir;
  const std::string file = dir.path() + "/passwd";
  // Corvane stands twice, with 1034 and then 9, so a lookup that kept the last match would give 9.
  std::ofstream(file) << "root:x:0:0:root:/root:/bin/sh\n"
                         "Corvane:x:1034:65536::/var/packages/Corvane/home:/sbin/nologin\n"
                         "corvane:x:77:77::/:/bin/false\n"
                         "broken\n"
                         "odd:x:12a:1::/:/bin/false\n"
                         "Corvane:x:9:9::/:/bin/false\n"
                         "last:x:4242:1::/:/bin/false";
  struct Case {
    std::string name;
    std::string want;  // the uid, or the error's text
  };
  const std::vector<Case> cases = {
      {"root", "0"},
      {"Corvane", "1034"},  // the first line naming it
      {"corvane", "77"},    // names are exact
      {"last", "4242"},     // no final line break
      {"nobody", "no such account"},
      {"broken", "no such account"},
      {"", "no such account"},
      {"root:x", "no such account"},
      {"odd", file + ": invalid user id for odd"},
  };
  for (const Case& c : cases) {
    const Result<uid_t> uid = AccountUID(c.name, file);
    // A uid and an error are folded into one string, so a single column holds both outcomes.
    EXPECT_EQ(uid.ok() ? std::to_string(*uid) : uid.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(Is(AccountUID("nobody", file).error(), ErrNoAccount));
  EXPECT_TRUE(IsNotExist(AccountUID("root", dir.path() + "/missing").error()));
}

}  // namespace
}  // namespace base
