#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a host program against
# it with find_package, as a host project outside this tree would.
set -euo pipefail
build=$1 source=$2 cxx_flags=${3:-} link_flags=${4:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
test -f "$scratch/prefix/include/vexa/Transmit.h"
cmake -S "$source/tests/install/consumer" -B "$scratch/consumer" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
test -f "$scratch/prefix/include/vexa/frame_capture.h"
test -f "$scratch/prefix/include/vexa/iec104_server.h"
"$scratch/consumer/consumer" "$source/config/station.xml" "$scratch/run.pcap" 2>"$scratch/consumer.err" ||
  { cat "$scratch/consumer.err" >&2; exit 1; }
test -s "$scratch/run.pcap"
echo "install test: consumer built against the installed package and ran"
