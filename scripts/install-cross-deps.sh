#!/usr/bin/env bash
# Installs what the cross builds need, the missing packages only: Debian's
# cross compilers, qemu-user to run their programs, GoogleTest's sources (built
# with the cross compiler inside the build), and the libraries of the target
# architecture from Debian's multiarch archive. Apart from install-deps.sh
# because it adds foreign architectures to dpkg, which a native build never needs.
#
#   scripts/install-cross-deps.sh aarch64   pugixml, libmodbus, libmicrohttpd, libsystemd and libcrypt for arm64
#   scripts/install-cross-deps.sh s390x     pugixml for s390x (no Modbus tools there)
#
# pugixml for s390x is not installed through dpkg: a foreign-architecture
# package pulls in libc6 of that architecture, which must be the very version of
# the native one, and Debian's s390x archive may lag behind it. The cross
# toolchain brings its own C and C++ runtime (/usr/s390x-linux-gnu), so the two
# pugixml packages are fetched with apt-get download and unpacked into
# /opt/vexa-cross/s390x, where the s390x toolchain file looks for them.
set -euo pipefail

target=${1:-}
case "$target" in
  aarch64) arch=arm64 ; packages=(g++-aarch64-linux-gnu libpugixml-dev:arm64 libmodbus-dev:arm64 libmicrohttpd-dev:arm64
    libsystemd-dev:arm64 libcrypt-dev:arm64) ;;
  s390x)   arch=s390x ; packages=(g++-s390x-linux-gnu) ;;
  *) echo "usage: $0 aarch64|s390x" >&2; exit 2 ;;
esac
# What the top-level configure needs on the build machine itself: CMake, make,
# pkg-config (PkgConfig in gateway/ and tools/) and nlohmann_json's headers.
packages+=(qemu-user googletest cmake make pkg-config nlohmann-json3-dev)

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

added=0
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "adding dpkg architecture: $arch"
  "${sudo[@]}" dpkg --add-architecture "$arch"
  added=1
fi

unpacked=/opt/vexa-cross/s390x
need_unpack=0
if [ "$target" = s390x ] && [ ! -f "$unpacked/usr/lib/s390x-linux-gnu/cmake/pugixml/pugixml-config.cmake" ]; then
  need_unpack=1
fi
# The package lists again after a new architecture, and before apt-get download.
update=()
if [ $added -eq 1 ] || [ $need_unpack -eq 1 ]; then
  update=(--update)
fi
bash "$(dirname "$0")/apt-install.sh" "${update[@]}" "${packages[@]}"
if [ $need_unpack -eq 1 ]; then
  echo "unpacking pugixml for s390x into $unpacked"
  work=$(mktemp -d)
  chmod 755 "$work"   # apt fetches as its own user
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -q libpugixml-dev:s390x libpugixml1v5:s390x)
  "${sudo[@]}" mkdir -p "$unpacked"
  for deb in "$work"/*.deb; do
    "${sudo[@]}" dpkg-deb -x "$deb" "$unpacked"
  done
fi
