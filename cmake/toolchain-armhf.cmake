# Cross toolchain for 32-bit ARM (ARMv7 hard-float, Debian armhf) with Debian's own cross compilers
# (g++-arm-linux-gnueabihf, version 12).  Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Debian keeps the target's libraries multiarch (/usr/lib/arm-linux-gnueabihf, headers in
# /usr/include/arm-linux-gnueabihf, both from packages installed as PKG:armhf) rather than in a sysroot;
# the cross libc and compiler-support files live in /usr/arm-linux-gnueabihf.  Naming the library
# architecture makes find_library/find_package look in <prefix>/lib/arm-linux-gnueabihf before <prefix>/lib.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
list(APPEND CMAKE_LIBRARY_PATH /usr/lib/arm-linux-gnueabihf)
list(APPEND CMAKE_INCLUDE_PATH /usr/include/arm-linux-gnueabihf)

# Programs (code generators, pkg-config, ...) come from the host; libraries, headers and packages from the
# places above or from prefixes given with CMAKE_PREFIX_PATH (hence BOTH: the multiarch places are not
# under the find root).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must report the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")

# try_run, add_test and friends run ARM programs through user-mode qemu.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
