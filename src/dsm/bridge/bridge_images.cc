/*
 * Filters one embedded image table by kind into maps keyed by architecture, each built on first
 * use and kept from then on. The map values are views of the table's bytes, not copies.
 */
#include "dsm/bridge_images.h"

#include "dsm/bridge/image_data.h"

namespace dsm {

namespace {

BridgeImages imagesOf(std::string_view kind) {
  BridgeImages images;
  for (const bridge_data::Image& image : bridge_data::kImages) {
    if (image.kind == kind) {
      images.emplace(image.arch, std::string_view(reinterpret_cast<const char*>(image.bytes), image.size));
    }
  }
  return images;
}

}  // namespace

const BridgeImages& adminBridgeImages() {
  static const BridgeImages images = imagesOf("admin");
  return images;
}

const BridgeImages& privilegeBridgeImages() {
  static const BridgeImages images = imagesOf("privilege");
  return images;
}

// Fixed at compile time; 32-bit ARM gives "arm" for either float ABI, never "armel".
std::string_view ownArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#else
  return "";
#endif
}

}  // namespace dsm
