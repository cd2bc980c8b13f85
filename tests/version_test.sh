#!/usr/bin/env bash
# Every program prints "<program> <version>" for --version, with the version
# of the build, exits 0, writes nothing else, and names --version in --help.
#
#   version_test.sh VERSION PROGRAM...
set -euo pipefail
version=$1
shift
failed=0
for prog in "$@"; do
  name=$(basename "$prog")
  out=$("$prog" --version 2>"${TMPDIR:-/tmp}/version_test.$$.err") || { echo "FAIL: $name --version: exit $?"; failed=1; continue; }
  err=$(cat "${TMPDIR:-/tmp}/version_test.$$.err")
  rm -f "${TMPDIR:-/tmp}/version_test.$$.err"
  [ "$out" = "$name $version" ] || { echo "FAIL: $name --version printed '$out'"; failed=1; }
  [ -z "$err" ] || { echo "FAIL: $name --version wrote to standard error: $err"; failed=1; }
  "$prog" --help | grep -q -- '--version' || { echo "FAIL: $name --help does not name --version"; failed=1; }
done
[ "$failed" = 0 ] && echo "version: $# programs say $version"
exit "$failed"
