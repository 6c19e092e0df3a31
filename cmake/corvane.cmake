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
endfunction()

# corvane_tsan_defaults(NAME): in the ThreadSanitizer build, the program halts at its first report
# even when started without TSAN_OPTIONS (src/base/tsan_options.cc).
function(corvane_tsan_defaults name)
  if(CORVANE_TSAN)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:corvane_tsan_options>)
  endif()
endfunction()

# corvane_test(NAME SOURCES... DEPS ... [ENV ...] [LOCK name...]): a GoogleTest binary registered
# with CTest; tests of one LOCK never run at the same time (fixed ports, for one).
function(corvane_test name)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENV;LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  corvane_tsan_defaults(${name})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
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
endfunction()

# The architectures DSM runs on and the Debian C compiler that builds for each (scripts/bootstrap
# installs them): the DSM bridges and the SDK stand-in are built for all of them. 32-bit ARM
# models differ in their C library's float ABI: "arm" is hard-float, "armel" soft-float.
set(CORVANE_DSM_ARCHES amd64 arm64 arm armel)
set(CORVANE_DSM_CC_amd64 gcc)
set(CORVANE_DSM_CC_arm64 aarch64-linux-gnu-gcc)
set(CORVANE_DSM_CC_arm arm-linux-gnueabihf-gcc)
set(CORVANE_DSM_CC_armel arm-linux-gnueabi-gcc)
