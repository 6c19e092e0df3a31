// The two native bridge programs, one image per architecture ("amd64", "arm64", and for 32-bit ARM
// "arm", hard-float, and "armel", soft-float), built
// with the project and carried as data. Immutable; safe from any thread.
#pragma once
#include <map>
#include <string>
#include <string_view>
namespace dsm {
// Architecture name to the bytes of the program.
using BridgeImages = std::map<std::string, std::string_view>;
const BridgeImages& adminBridgeImages();
const BridgeImages& privilegeBridgeImages();
// The processor this program is built for: "amd64", "arm64" or "arm" ("" for another); on 32-bit
// ARM the system's float ABI picks the image (bridge_platform.h).
std::string_view ownArchitecture();
}  // namespace dsm
