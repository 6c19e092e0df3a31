// The messages the client stand-ins' daemons and CLIs share on the daemon's control socket:
// a refusal, and a test's request that the daemon end with last words. Plain types; the
// functions are safe from any thread.
#pragma once

#include <string>

#include "base/json.h"
#include "standins/kit/unix_http.h"

namespace standin_kit {

// Every refusal: a short code and the message the CLI prints.
struct ErrorReply {
  std::string Code;
  std::string Message;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("code", self.Code, base::json::kAlways);
    field("error", self.Message, base::json::kAlways);
  }
};

// The refusal in a daemon's answer; one naming the answer itself when it holds none.
ErrorReply RefusalOf(const Answer& answer);

// What the daemon prints to its standard error as it ends (an exit's last words).
struct ExitRequest {
  std::string Output;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("output", self.Output, base::json::kAlways);
  }
};

}  // namespace standin_kit
