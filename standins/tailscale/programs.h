// The two programs of the stand-in multi-call binary, each given the arguments after argv[0].
// Each runs once per process, from main.
#pragma once

#include <string>
#include <vector>

namespace tailscale_standin {

// tailscaled --tun=userspace-networking --socket=SOCK --state=FILE --statedir=DIR --port=0
//            --socks5-server=IP:PORT
int RunDaemon(const std::vector<std::string>& args);

// tailscale --socket=SOCK <up|status|serve|funnel> ...
int RunCLI(const std::vector<std::string>& args);

}  // namespace tailscale_standin
