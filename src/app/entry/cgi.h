// The one place that knows CGI: a request from the CGI variables and standard input, and the
// response written back with a "Status:" line on standard output. Serves one request on the
// calling thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/api/api.h"

namespace appentry {

using CGIHandler = std::function<void(api::Response&, api::Request&)>;

// Builds the request of the CGI environment `env` (body: CONTENT_LENGTH bytes of `in`, read as
// the handler asks for them), serves it with `handler` and writes the response to `out`.
base::Error ServeCGI(const std::vector<std::string>& env, int in, int out, const CGIHandler& handler);

}  // namespace appentry
