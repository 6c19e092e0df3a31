# Cross toolchain for 64-bit ARM (ARMv8-A, Debian arm64) with Debian's own cross compilers
# (g++-aarch64-linux-gnu, version 12).  Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian keeps the target's libraries multiarch (/usr/lib/aarch64-linux-gnu, headers in
# /usr/include/aarch64-linux-gnu, both from packages installed as PKG:arm64) rather than in a sysroot;
# the cross libc and compiler-support files live in /usr/aarch64-linux-gnu.  Naming the library
# architecture makes find_library/find_package look in <prefix>/lib/aarch64-linux-gnu before <prefix>/lib.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
list(APPEND CMAKE_LIBRARY_PATH /usr/lib/aarch64-linux-gnu)
list(APPEND CMAKE_INCLUDE_PATH /usr/include/aarch64-linux-gnu)

# Programs (code generators, pkg-config, ...) come from the host; libraries, headers and packages from the
# places above or from prefixes given with CMAKE_PREFIX_PATH (hence BOTH: the multiarch places are not
# under the find root).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must report the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# try_run, add_test and friends run AArch64 programs through user-mode qemu.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
