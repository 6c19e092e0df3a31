/*
 * Supplies empty image maps and a fixed "amd64" processor name, the same on every call.
 */
#include "dsm/bridge_images.h"
namespace dsm {
const BridgeImages& adminBridgeImages() { static const BridgeImages m; return m; }
const BridgeImages& privilegeBridgeImages() { static const BridgeImages m; return m; }
std::string_view ownArchitecture() { return "amd64"; }
}  // namespace dsm
