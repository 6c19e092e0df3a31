// The configuration file of a named tunnel as the stand-in `cloudflared` reads it: the six
// lines the add-on writes, with values double-quoted the way Go's %q quotes them.
//
//   tunnel: "<id>"
//   credentials-file: "<path>"
//   ingress:
//     - hostname: "<host>"
//       service: "http://127.0.0.1:<port>"
//     - service: http_status:404
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cloudflared_standin {

struct NamedConfig {
  std::string tunnel;
  std::string credentials_file;
  std::string hostname;
  std::string service;
};

// Undoes Go's strconv.Quote: a double-quoted literal with the escapes \a \b \f \n \r \t \v,
// backslash, quote, \xNN, \NNN (octal), \uXXXX and \UXXXXXXXX. Nothing when `text` is not
// exactly one such literal.
std::optional<std::string> Unquote(std::string_view text);

// Parses the file: exactly those lines in that order (a final newline allowed), the service an
// http://127.0.0.1:<port> address. The error names the first line that is not as expected.
base::Result<NamedConfig> ParseNamedConfig(std::string_view text);

}  // namespace cloudflared_standin
