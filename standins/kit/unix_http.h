// One HTTP/1.1 request over a unix socket with a deadline, as the client stand-ins' CLIs call
// their daemons, and writing a CLI's output unbuffered. Plain functions; safe from any thread.
#pragma once

#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/result.h"

namespace standin_kit {

struct Answer {
  unsigned status = 0;
  std::string body;
};

struct Daemon {
  std::string socket;         // the daemon's socket path
  std::string host;           // the Host header the real client sends
  std::string connect_words;  // how the real client names a failed connect: "dial unix", "connect"
  std::chrono::milliseconds timeout{5000};
};

// One request; an error when the daemon cannot be reached or does not answer within the timeout.
// A POST carries `body` as JSON.
base::Result<Answer> Call(const Daemon& daemon, boost::beast::http::verb method, const std::string& target,
                          const std::string& body = "");

// Writes `text` to `to` and flushes it at once (a caller may be killed mid-way).
void Print(FILE* to, const std::string& text);

}  // namespace standin_kit
