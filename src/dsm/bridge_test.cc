// Bridges run from sealed memory files and from the fallback directory; the images here are
// shell scripts and the "loader" that runs them is /bin/sh, given /proc/self/fd/3 as a real loader
// is. Their own interpreter lines name nothing that exists: only the loader runs them.
#include "dsm/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "dsm/errors.h"
#include "testing/unix_http.h"

namespace dsm {
namespace {

namespace fs = std::filesystem;

// Each script checks one thing: "amd64" wants exactly two arguments and both locale variables set
// to C, "arm" prints 17 bytes to overrun the output bound, and "armel" tests the path it was
// started by.
const BridgeImageMap kImages = {
    {"amd64", "#!/nonexistent/sh\n[ \"$#\" = 2 ] && [ \"$LANG$LC_ALL\" = CC ] && printf '1\\n'\n"},
    {"arm", "#!/nonexistent/sh\nprintf '0123456789abcdefg'\n"},
    {"armel", "#!/nonexistent/sh\n[ \"$0\" = /proc/self/fd/3 ] && printf '0\\n'\n"},
};

BridgePlatform On(const std::string& arch, const std::string& loader = "/bin/sh") { return {arch, loader}; }

TEST(Bridge, RunsFromASealedMemoryFile) {
  EXPECT_EQ(*runBridge(base::Context::Background(), kImages, On("amd64"), {"alice", "x"}), "1\n");
  // With one argument the script's first test fails, so it prints nothing and exits with status 1.
  EXPECT_EQ(runBridge(base::Context::Background(), kImages, On("amd64"), {"alice"}).error().message(),
            "exited unsuccessfully: exit status 1");
  EXPECT_EQ(runBridge(base::Context::Background(), kImages, On("arm"), {}).error(), ErrOutputLimit);
  EXPECT_EQ(*runBridge(base::Context::Background(), kImages, On("armel"), {}), "0\n") << "the image is the loader's first argument";
  // The map has no "arm64" entry, so the lookup fails before anything could run.
  EXPECT_EQ(runBridge(base::Context::Background(), kImages, On("arm64"), {}).error().message(), "unsupported architecture");
  EXPECT_EQ(runBridge(base::Context::Background(), kImages, On(""), {}).error().message(), "unsupported architecture");
  EXPECT_FALSE(runBridge(base::Context::Background(), kImages, On("amd64", "/nonexistent/ld.so"), {"alice", "x"}).ok())
      << "a missing loader runs nothing";

  base::Result<base::UniqueFd> sealed = sealedBridge("image");
  ASSERT_TRUE(sealed.ok());
  // F_SEAL_SEAL is part of the set, so the other seals are final and the content can no longer
  // change.
  EXPECT_EQ(::fcntl(sealed->Get(), F_GET_SEALS), F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  struct stat st {};
  ASSERT_EQ(::fstat(sealed->Get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_EQ(::write(sealed->Get(), "x", 1), -1);
  char head[5];
  // All five bytes of "image" come back, which shows that the descriptor is handed over positioned
  // at the start.
  EXPECT_EQ(::read(sealed->Get(), head, sizeof(head)), 5);
}

TEST(Bridge, FallsBackToAPrivateDirectory) {
  testing_support::TempDir dir;
  const std::string fallback = dir.path() + "/tmp";
  fs::create_directory(fallback);
  fs::permissions(fallback, fs::perms(0700));
  // The directory and the forced mode are process-wide, so both are put back at the end; otherwise
  // later tests would inherit them.
  SetBridgeFallbackDir(fallback);
  detail::ForceUnlinkedBridge(true);
  EXPECT_EQ(*runBridge(base::Context::Background(), kImages, On("amd64"), {"alice", "x"}), "1\n");
  EXPECT_TRUE(fs::is_empty(fallback)) << "nothing left behind";

  struct Case {
    const char* name;
    std::function<std::string()> make;
  } cases[] = {
      {"group-writable", [&] { fs::permissions(fallback, fs::perms(0770)); return fallback; }},
      {"relative", [] { return std::string("tmp"); }},
      {"another owner", [&] {
         // The first case left the mode at 0770. Restoring 0700 leaves the owner as the only
         // reason for refusal.
         fs::permissions(fallback, fs::perms(0700));
         // Giving a directory away needs root, so this case passes only when run with that
         // privilege. It stays last because the ownership is not restored.
         EXPECT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
         return fallback;
       }},
  };
  for (const Case& c : cases) {
    // make() changes the directory just before its own run, so the cases depend on their order.
    SetBridgeFallbackDir(c.make());
    EXPECT_EQ(runBridge(base::Context::Background(), kImages, On("amd64"), {"alice", "x"}).error(), ErrBridgeDirectory)
        << c.name;
  }
  EXPECT_TRUE(fs::is_empty(fallback));
  detail::ForceUnlinkedBridge(false);
  SetBridgeFallbackDir("");
}

}  // namespace
}  // namespace dsm
