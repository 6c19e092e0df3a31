// Test doubles for the binaries package: a settable clock, a source that serves one release
// whose download is a copy of an archive, and a shell step. For tests only; a FakeSource is
// used by one job at a time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/fd.h"
#include "binaries/source.h"
#include "testing/process.h"
#include "testing/unix_http.h"

namespace binaries::testing_fakes {

class FixedClock : public base::Clock {
 public:
  base::Time Now() const override { return now; }
  base::Time now = base::Time::FromUnix(1700000000);
};

// Serves one release whose download is a copy of `archive`.
class FakeSource : public Source {
 public:
  base::Result<Release> Latest(const base::Context&, const std::string& product) override {
    if (latest_error) return latest_error;
    return Release{product, version, "https://example.invalid/" + product, ""};
  }
  base::Result<std::string> Download(const base::Context&, const Release&, const std::string& path) override {
    ++downloads;
    if (during_download) during_download();
    base::Result<base::UniqueFd> out = base::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!out.ok()) return out.error();
    const std::string data = testing_support::ReadFile(archive);
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(out->Get(), data.data() + done, data.size() - done);
      if (n < 0) return base::SysError("write download", errno);
      done += static_cast<size_t>(n);
    }
    return std::string(kVerifiedSHA256);
  }

  std::string version = "1.2.3";
  base::Error latest_error;
  std::string archive;
  int downloads = 0;
  std::function<void()> during_download;
};

// Runs `script` with /bin/sh in `dir`; a failure fails the test.
inline void Shell(const std::string& dir, const std::string& script) {
  testing_support::ProgramResult r =
      testing_support::RunProgram("/bin/sh", {"-ec", "cd '" + dir + "'\n" + script}, {"PATH=/usr/bin:/bin"}, dir);
  ASSERT_EQ(r.exit_code, 0) << script << "\n" << r.err;
}

}  // namespace binaries::testing_fakes
