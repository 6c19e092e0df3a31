/*
 * Builds one temporary folder of good and bad bundle files and checks which path ChooseCABundle
 * returns for lists of system candidates and a package path. The other two tests need no files:
 * they compare the fixed paths and the environment entries made from a chosen path.
 */
#include "base/ca_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "testing/unix_http.h"

namespace base {
namespace {

using testing_support::TempDir;

// The body is not a real certificate. UsableCABundle looks for the BEGIN line and does not parse
// what follows.
const std::string kPEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// The stream closes when the function returns, so the text is in the file before a check opens it.
void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(CABundleTest, TheSystemsFirstUsableBundleElseThePackagesElseNone) {
  const TempDir dir;
  const std::string d = dir.path();
  Write(d + "/good", kPEM);
  Write(d + "/other-good", "# a comment first\n" + kPEM);
  Write(d + "/empty", "");
  Write(d + "/not-pem", "not a certificate\n");
  // A bundle whose certificate starts after the first 64 KiB is not taken for one.
  Write(d + "/late", std::string(64 * 1024, '#') + "\n" + kPEM);
  // A large bundle, certificates from the start, is.
  std::string big;
  while (big.size() < 300 * 1024) big += kPEM;
  // At 300 KiB or more it is longer than the 64 KiB that UsableCABundle reads, so size alone must
  // not rule a file out.
  Write(d + "/big", big);
  ASSERT_EQ(::mkdir((d + "/a-directory").c_str(), 0755), 0);
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((d + "/a-fifo").c_str(), 0600), 0);
  // For a link, the expected answer is the link's own path, not that of the file behind it.
  ASSERT_EQ(::symlink((d + "/good").c_str(), (d + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/missing").c_str(), (d + "/dangling").c_str()), 0);

  struct Case {
    const char* name;
    std::vector<std::string> system;
    std::string packaged;
    std::string want;
  };
  const Case cases[] = {
      {"the system's", {d + "/good"}, d + "/other-good", d + "/good"},
      {"the first usable of the system's", {d + "/missing", d + "/other-good", d + "/good"}, d + "/good",
       d + "/other-good"},
      {"a link to a bundle", {d + "/link"}, "", d + "/link"},
      {"a large bundle", {d + "/big"}, "", d + "/big"},
      {"no system bundle: the package's", {d + "/missing", d + "/dangling"}, d + "/other-good", d + "/other-good"},
      {"an empty system bundle", {d + "/empty"}, d + "/good", d + "/good"},
      {"a system bundle without certificates", {d + "/not-pem"}, d + "/good", d + "/good"},
      {"a certificate too far in", {d + "/late"}, d + "/good", d + "/good"},
      {"a directory", {d + "/a-directory"}, d + "/good", d + "/good"},
      {"a FIFO, not waited on", {d + "/a-fifo"}, d + "/good", d + "/good"},
      {"neither: the TLS library's default", {d + "/missing"}, d + "/empty", ""},
      {"no package bundle named", {d + "/missing"}, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseCABundle(c.system, c.packaged), c.want) << c.name;
  }
}

TEST(CABundleTest, ThePackagesBundleLivesInItsFolder) {
  EXPECT_EQ(PackagedCABundle("/var/packages/Corvane/target"), "/var/packages/Corvane/target/etc/ca-certificates.crt");
  // CABundleEnvironment treats the front entry as the bundle that needs no variable, so its exact
  // path matters.
  EXPECT_EQ(kSystemCABundles.front(), "/etc/ssl/certs/ca-certificates.crt");
}

TEST(CABundleTest, ClientProgramsAreToldOnlyOfABundleTheyWouldNotReadFirst) {
  struct Case {
    const char* name;
    std::string chosen;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the system's usual bundle", "/etc/ssl/certs/ca-certificates.crt", {}},
      {"none usable", "", {}},
      {"the package's",
       "/var/packages/Corvane/target/etc/ca-certificates.crt",
       {"SSL_CERT_FILE=/var/packages/Corvane/target/etc/ca-certificates.crt"}},
      // Chosen because the usual one is empty or broken, which Go would still read.
      {"the system's other bundle", "/etc/ssl/cert.pem", {"SSL_CERT_FILE=/etc/ssl/cert.pem"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CABundleEnvironment(c.chosen), c.want) << c.name;
  }
}

}  // namespace
}  // namespace base
