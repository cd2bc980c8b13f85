# Cross build for a big-endian processor: Debian's g++-s390x-linux-gnu, with
# every test program run under qemu-s390x. It proves the byte order of the wire
# and of the status words on a host whose own order is the wire's. pugixml
# comes unpacked into /opt/vexa-cross/s390x by scripts/install-cross-deps.sh;
# there is no libmodbus, so the Modbus tools are not built here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu /opt/vexa-cross/s390x/usr)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees only what was unpacked for s390x, never the build machine's
# own .pc files (libfuse3 is not there: vexa-spidev is left out).
set(ENV{PKG_CONFIG_LIBDIR} /opt/vexa-cross/s390x/usr/lib/s390x-linux-gnu/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# nlohmann-json is headers only and the same on every architecture: the build
# machine's copy (Debian's nlohmann-json3-dev) serves the target too.
set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH "")
