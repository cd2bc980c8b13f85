#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and `make run` need, the
# missing ones only. Used by both `make test` and `make run`. What the tests
# import or execute is listed, with its package, in scripts/check-deps.sh;
# those packages are installed from there too, so one row there covers both
# (cmake, fuse3 and tshark among them). scripts/apt-install.sh installs. The
# tests' node.js packages go into the build tree (scripts/install-npm-deps.sh).
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  build-essential g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpugixml-dev libmodbus-dev nlohmann-json3-dev
  libfuse3-dev
  libpcap-dev
  libmicrohttpd-dev libcrypt-dev
  libsystemd-dev
  libmosquitto-dev libprotobuf-c-dev protobuf-c-compiler libssl-dev
)
mapfile -t -O ${#packages[@]} packages < <(bash check-deps.sh --packages)
# `install-deps.sh fuzz` (make fuzz, the CI's fuzz suite): clang, and
# libclang-rt-14-dev for the libFuzzer and sanitizer runtimes clang links.
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev)
fi

bash apt-install.sh "${packages[@]}"

# The node.js packages of the tests, from their lock files, into the build
# tree (VEXA_BUILD_DIR, set by the Makefile to the preset's build folder).
bash install-npm-deps.sh "${VEXA_BUILD_DIR:-../build}"
