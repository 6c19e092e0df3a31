// The bridge images' bytes, written into image_data.cc at build time (embed.cmake).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace dsm::bridge_data {

struct Image {
  std::string_view kind;  // "admin" or "privilege"
  std::string_view arch;  // "amd64", "arm64", "arm" (hard-float) or "armel" (soft-float)
  const unsigned char* bytes;
  std::size_t size;
};

extern const std::span<const Image> kImages;

}  // namespace dsm::bridge_data
