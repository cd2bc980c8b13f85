# Cross build for 64-bit Arm stations: Debian's g++-aarch64-linux-gnu, the arm64
# libraries from Debian's multiarch packages, and every test program run under
# qemu-aarch64 with the cross toolchain's sysroot for its loader and runtime.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
# The arm64 multiarch libraries bring a libc6:arm64 of their own, which
# /etc/ld.so.cache lists; its version need not be the cross sysroot's, and the
# sysroot's loader with another libc hangs at the first thread. So the C and
# C++ runtime come from the sysroot first, pugixml and libmodbus from the cache.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu
    -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
# Programs (the host's cmake, pkg-config) come from the build machine; libraries
# and headers from the target's multiarch directories or the sysroot.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config sees the arm64 .pc files only, never the build machine's own.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
