# Precompiled headers (CORVANE_PCH): two small targets compile the third-party headers most files
# include, one for libraries and programs and one with GoogleTest for the tests, and every target
# of the helpers below with dependencies reuses one of them instead of compiling its own. A reused
# header must have been compiled with the same flags and definitions as the file using it (GCC
# refuses it otherwise, clang fails), so each user also takes corvane_pch_usage: the definitions
# and options of Boost, nlohmann-json, fmt and RE2 (its -pthread), which would otherwise differ from
# target to target with its dependencies; of fmt and RE2, libraries, only the compile flags.
# Targets without dependencies (the DSM bridge images, old_kernel, testing_true) include none of
# these headers and build without. Every file still includes what it uses: the device build, which
# has no precompiled headers, checks that.
if(CORVANE_PCH)
  set(corvane_pch_headers
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
    <vector>
    <boost/beast/core/flat_buffer.hpp> <boost/beast/http.hpp> <fmt/format.h> <nlohmann/json.hpp>
    <re2/re2.h>)

  add_library(corvane_pch_usage INTERFACE)
  target_link_libraries(corvane_pch_usage INTERFACE Boost::boost nlohmann_json::nlohmann_json)
  target_compile_definitions(corvane_pch_usage INTERFACE
    $<TARGET_PROPERTY:${CORVANE_FMT},INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(corvane_pch_usage INTERFACE
    $<TARGET_PROPERTY:PkgConfig::RE2,INTERFACE_COMPILE_OPTIONS>)

  set(corvane_pch_source ${PROJECT_BINARY_DIR}/corvane_pch.cc)
  file(CONFIGURE OUTPUT ${corvane_pch_source}
       CONTENT "// Compiled only to build the precompiled headers (cmake/corvane.cmake).\n")

  add_library(corvane_pch OBJECT ${corvane_pch_source})
  target_include_directories(corvane_pch PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(corvane_pch PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(corvane_pch PRIVATE corvane_pch_usage)
  target_precompile_headers(corvane_pch PRIVATE ${corvane_pch_headers})

  if(CORVANE_TESTS)
    find_package(GTest REQUIRED)
    add_library(corvane_pch_test OBJECT ${corvane_pch_source})
    target_include_directories(corvane_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_compile_options(corvane_pch_test PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(corvane_pch_test PRIVATE corvane_pch_usage GTest::gtest GTest::gtest_main GTest::gmock)
    target_precompile_headers(corvane_pch_test PRIVATE ${corvane_pch_headers} <gtest/gtest.h>)
  endif()
endif()

# corvane_use_pch(NAME DONOR DEPS...): NAME reuses the precompiled headers of DONOR, if it has
# dependencies (see above).
function(corvane_use_pch name donor)
  if(CORVANE_PCH AND ARGN)
    target_link_libraries(${name} PRIVATE corvane_pch_usage)
    target_precompile_headers(${name} REUSE_FROM ${donor})
  endif()
endfunction()

# In the ThreadSanitizer build every program and test carries src/base/tsan_options.cc, compiled
# once for all of them.
if(CORVANE_TSAN)
  add_library(corvane_tsan_options OBJECT ${PROJECT_SOURCE_DIR}/src/base/tsan_options.cc)
  target_compile_options(corvane_tsan_options PRIVATE ${CORVANE_WARNINGS})
endif()

# corvane_library(NAME SOURCES... DEPS ...): one library per package folder.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  corvane_use_pch(${name} corvane_pch ${ARG_DEPS})
endfunction()

# corvane_tsan_defaults(NAME): in the ThreadSanitizer build, the program halts at its first report
# even when started without TSAN_OPTIONS (src/base/tsan_options.cc).
function(corvane_tsan_defaults name)
  if(CORVANE_TSAN)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:corvane_tsan_options>)
  endif()
endfunction()

# corvane_test(NAME SOURCES... DEPS ... [ENV ...] [LOCK name...]): a GoogleTest binary registered
# with CTest; tests of one LOCK never run at the same time (a machine-wide account, for one).
function(corvane_test name)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENV;LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  corvane_tsan_defaults(${name})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  # GCC 12 optimising reports -Wrestrict, -Wnull-dereference and -Wmaybe-uninitialized inside
  # libstdc++'s strings and streams for what the tests build with them (its known false
  # positives, seen nowhere in the programs' own code, which keeps them as errors in the
  # optimised device build).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${name} PRIVATE -Wno-restrict -Wno-null-dereference -Wno-maybe-uninitialized)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  corvane_use_pch(${name} corvane_pch_test ${ARG_DEPS})
  include(GoogleTest)
  math(EXPR discovery_timeout "60 * ${CORVANE_TEST_TIME_SCALE}")
  math(EXPR timeout "120 * ${CORVANE_TEST_TIME_SCALE}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${discovery_timeout} PROPERTIES TIMEOUT ${timeout})
  # The discovery script splits a list-valued property, so the environment and the lock are set
  # on the discovered tests (${name}_TESTS) by a file CTest reads after the discovered ones.
  set(props "")
  if(ARG_ENV)
    string(APPEND props " ENVIRONMENT [==[${ARG_ENV}]==]")
  endif()
  if(ARG_LOCK)
    string(APPEND props " RESOURCE_LOCK [==[${ARG_LOCK}]==]")
  endif()
  if(props)
    set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(GENERATE OUTPUT ${props_file}
         CONTENT "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${props})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
  endif()
endfunction()

# corvane_program(NAME SOURCES... DEPS ... [TEST]): a program; TEST ones exist only with the tests.
function(corvane_program name)
  cmake_parse_arguments(ARG "TEST" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_TEST AND NOT CORVANE_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  corvane_tsan_defaults(${name})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  corvane_use_pch(${name} corvane_pch ${ARG_DEPS})
endfunction()

# The architectures DSM runs on and the Debian C compiler that builds for each (scripts/bootstrap
# installs them): the DSM bridges and the SDK stand-in are built for all of them. 32-bit ARM
# models differ in their C library's float ABI: "arm" is hard-float, "armel" soft-float.
set(CORVANE_DSM_ARCHES amd64 arm64 arm armel)
set(CORVANE_DSM_CC_amd64 gcc)
set(CORVANE_DSM_CC_arm64 aarch64-linux-gnu-gcc)
set(CORVANE_DSM_CC_arm arm-linux-gnueabihf-gcc)
set(CORVANE_DSM_CC_armel arm-linux-gnueabi-gcc)
