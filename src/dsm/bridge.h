// Running a native bridge program carried as data: the image for the system (bridge_platform.h)
// is put in a sealed, executable in-memory file (or, on kernels without those, an unlinked copy
// in a private fallback directory) and run as /proc/self/fd/3 by the system's dynamic loader. Safe from any thread once the
// fallback directory is set, which happens once before serving.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"
#include "dsm/bridge_platform.h"

namespace dsm {

using BridgeImageMap = std::map<std::string, std::string_view>;

// Where bridges are written when memory files are unsupported ("/var/packages/<id>/tmp").
void SetBridgeFallbackDir(std::string dir);

// Runs the image of `platform.arch` from `images` through the loader `platform.loader` (as
// "loader /proc/self/fd/3 args...", so the image's own interpreter path plays no part) with the
// environment "LANG=C", "LC_ALL=C"; its standard output, at most 16 bytes. "unsupported
// architecture" when there is no image.
base::Result<std::string> runBridge(const base::Context& ctx, const BridgeImageMap& images,
                                    const BridgePlatform& platform, const std::vector<std::string>& args);

// A read-only descriptor of a sealed memory file (mode 0500, sealed against sealing, shrinking,
// growing and writing) holding `image`, positioned at its start; unlinkedBridge in the fallback
// directory when the kernel has no memory files.
base::Result<base::UniqueFd> sealedBridge(std::string_view image);

// A read-only descriptor of `image` written to a fresh "bridge-*" directory in `dir` (which
// privateDir must accept), whose name and directory are gone by the time it returns.
base::Result<base::UniqueFd> unlinkedBridge(const std::string& dir, std::string_view image);

// `dir` is absolute, an existing directory, writable by neither group nor others and owned by
// this process's effective user; otherwise ErrBridgeDirectory (or the error of looking at it).
base::Error privateDir(const std::string& dir);

namespace detail {
// Tests: pretend the kernel has no memory files.
void ForceUnlinkedBridge(bool on);
}  // namespace detail

}  // namespace dsm
