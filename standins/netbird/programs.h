// The two roles of the stand-in `netbird` binary, each given the arguments after argv[0].
// Each runs once per process, from main.
#pragma once

#include <string>
#include <vector>

namespace netbird_standin {

// service run --config CONFIG --daemon-addr unix://SOCK --log-file console --log-level error
//             --disable-profiles --disable-networks
int RunDaemon(const std::vector<std::string>& args);

// --daemon-addr unix://SOCK --log-file console --log-level error <status|up> ...
int RunCLI(const std::vector<std::string>& args);

}  // namespace netbird_standin
