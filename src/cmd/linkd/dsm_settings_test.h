// DSM's web-server settings file in DSM's own place, for daemon tests. For tests only.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ports/store.h"

namespace linkd {

// DSM's web-server settings file in DSM's own place, for the length of one test. Tests that
// need it take a lock first, so they never meet.
class DSMSettings {
 public:
  explicit DSMSettings(const std::string& content) {
    lock_ = ::open("/tmp/corvane-dsm-settings.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    created_root_ = !std::filesystem::exists("/usr/syno");
    std::filesystem::create_directories(std::filesystem::path(ports::kDSMSettingsPath).parent_path());
    std::ofstream(ports::kDSMSettingsPath) << content;
  }
  ~DSMSettings() {
    std::error_code ec;
    std::filesystem::remove(ports::kDSMSettingsPath, ec);
    if (created_root_) std::filesystem::remove_all("/usr/syno", ec);
    if (lock_ >= 0) ::close(lock_);
  }

 private:
  int lock_ = -1;
  bool created_root_ = false;
};

}  // namespace linkd
