// DSM's web-server settings file of a test's own, and DSM's web API on a loopback port, for
// daemon tests. For tests only.
#pragma once

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "httpd/server.h"
#include "ports/store.h"
#include "standins/dsm/dsm.h"
#include "testing/unix_http.h"

namespace linkd {

// DSM's web-server settings file for the length of one test: a file of the test's own, named in
// CORVANE_TEST_DSM_SETTINGS, where the test build of linkd started from this process reads DSM's
// settings instead of DSM's own place. Tests that run at once never see each other's settings.
class DSMSettings {
 public:
  explicit DSMSettings(const std::string& content) : path_(dir_.path() + "/DSM.json") {
    Write(content);
    ::setenv(kVariable, path_.c_str(), 1);
  }
  ~DSMSettings() { ::unsetenv(kVariable); }
  DSMSettings(const DSMSettings&) = delete;
  DSMSettings& operator=(const DSMSettings&) = delete;

  // Replaces the settings whole: a daemon reading meanwhile sees the old ones or the new.
  void Write(const std::string& content) const {
    const std::string next = path_ + ".next";
    std::ofstream(next) << content;
    std::filesystem::rename(next, path_);
  }
  const std::string& Path() const { return path_; }
  // The settings file of the test's DSMSettings in place; empty (DSM's own) without one.
  static std::string CurrentPath() {
    const char* path = std::getenv(kVariable);
    return path != nullptr ? path : "";
  }
  // A daemon's environment: `env` and, with a DSMSettings in place, the variable naming its file.
  static std::vector<std::string> Environment(std::vector<std::string> env) {
    if (const std::string path = CurrentPath(); !path.empty()) env.push_back(std::string(kVariable) + "=" + path);
    return env;
  }

  static constexpr const char* kVariable = "CORVANE_TEST_DSM_SETTINGS";

 private:
  testing_support::TempDir dir_;
  std::string path_;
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
