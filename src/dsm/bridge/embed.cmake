# Writes OUTPUT, a C++ source holding each bridge image IMAGE_DIR/<kind>-<arch> named in IMAGES
# (comma-separated) as a byte array, listed in dsm::bridge_data::kImages. Run by CMake at build time.
string(REPLACE "," ";" images "${IMAGES}")
string(REPEAT "[0-9a-f]" 48 row)  # 24 bytes a line
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS images)
  string(REGEX MATCH "^([a-z]+)-([a-z0-9]+)$" parsed "${name}")
  if(NOT parsed)
    message(FATAL_ERROR "bridge image name ${name} is not <kind>-<arch>")
  endif()
  set(kind "${CMAKE_MATCH_1}")
  set(arch "${CMAKE_MATCH_2}")
  file(READ "${IMAGE_DIR}/${name}" hex HEX)
  string(REGEX REPLACE "(${row})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "\n([^\n])" "\n    \\1" hex "${hex}")
  string(APPEND arrays "// ${name}\nconstexpr unsigned char kImage${index}[] = {\n    ${hex}\n};\n")
  string(APPEND entries "    {\"${kind}\", \"${arch}\", kImage${index}, sizeof kImage${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Written at build time by src/dsm/bridge/embed.cmake from the bridge images; do not edit.
#include \"dsm/bridge/image_data.h\"

namespace dsm::bridge_data {
namespace {

${arrays}
constexpr Image kAll[] = {
${entries}};

}  // namespace

constinit const std::span<const Image> kImages{kAll};

}  // namespace dsm::bridge_data
")
# Rewritten only when different, so an unchanged image recompiles nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${content}" @ONLY)
