// DSM's web-server settings file in DSM's own place, and DSM's web API on a loopback port, for
// daemon tests. For tests only.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "httpd/server.h"
#include "ports/store.h"
#include "standins/dsm/dsm.h"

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

// DSM's web API stand-in on a loopback port of its own, for as long as it lives.
class DSMWeb {
 public:
  DSMWeb() {
    base::Result<base::UniqueFd> listener = httpd::ListenLoopback(0, &port_);
    if (listener.ok()) ok_ = !server_.Serve(std::move(*listener));
  }
  bool ok() const { return ok_; }
  std::string Port() const { return std::to_string(port_); }
  // DSM's settings naming this port as DSM's HTTP port.
  std::string Settings() const { return R"({"mainApp":"DSM","version":1,"port":)" + Port() + R"(,"ssl":{"port":5001}})"; }

 private:
  int port_ = 0;
  bool ok_ = false;
  httpd::Server server_{dsm_standin::WebAPI(dsm_standin::Config{})};
};

}  // namespace linkd
