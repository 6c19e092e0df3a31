// Test helpers: a private temporary directory, a served control handler on a unix socket,
// and a raw HTTP/1.1 exchange over a unix socket that shows the exact bytes answered.
// For tests only; each object is owned by one test.
#pragma once

#include <string>

#include "base/context.h"

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RawResponse {
  int status = 0;
  std::string headers;  // the header block, lines joined by "\r\n"
  std::string body;
};

// Sends one request (with "Connection: close") and reads the whole answer. `extra_headers`
// are added as given ("Name: value\r\n" each). A body is sent with a Content-Length unless
// the extra headers choose chunked framing, in which case `body` is sent as is.
RawResponse RawRequest(const std::string& socket, const std::string& method, const std::string& path,
                       const std::string& body, const std::string& extra_headers = "");

}  // namespace testing_support
