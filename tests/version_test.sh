#!/usr/bin/env bash
# Every program prints "<program> <version> (commit <commit>)" for --version,
# with the version and commit of the build, exits 0, writes nothing else, and
# names --version in --help. Then the header's generator on its own, in a
# scratch repository: the commit follows HEAD and the tree's state, the header
# is rewritten only when it changes, and a tree outside git says "unknown".
#
#   version_test.sh VERSION SOURCE_DIR PROGRAM...
set -euo pipefail
version=$1 source=$2
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The commit this source tree is at; a build from it names the same one
# (without "-dirty", which depends on the edits at build time).
head=unknown
if top=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null) &&
   [ "$(realpath "$top")" = "$(realpath "$source")" ]; then
  head=$(git -C "$source" rev-parse --short=12 HEAD)
fi
for prog in "$@"; do
  name=$(basename "$prog")
  out=$("$prog" --version 2>"$scratch/err") || { fail "$name --version: exit $?"; continue; }
  [[ "$out" =~ ^$name\ $version\ \(commit\ ([0-9a-f]{12}(-dirty)?|unknown)\)$ ]] ||
    { fail "$name --version printed '$out'"; continue; }
  commit=${BASH_REMATCH[1]%-dirty}
  [ "$commit" = "$head" ] || fail "$name --version names commit $commit, the tree is at $head (rebuild?)"
  [ ! -s "$scratch/err" ] || fail "$name --version wrote to standard error: $(cat "$scratch/err")"
  "$prog" --help | grep -q -- '--version' || fail "$name --help does not name --version"
done

# The generator, as the build runs it.
gen() {
  cmake -DSOURCE_DIR="$1" -DIN="$source/cmake/vexa_version.h.in" -DOUT="$scratch/vexa_version.h" \
        -DVEXA_VERSION="$version" -P "$source/cmake/vexa_version.cmake"
}
commit_in() { sed -n 's/^#define VEXA_COMMIT "\(.*\)"$/\1/p' "$scratch/vexa_version.h"; }
repo=$scratch/repo
git init -q "$repo"
git -C "$repo" -c user.name=t -c user.email=t@t commit -q --allow-empty -m one
echo a >"$repo/file"
git -C "$repo" add file
git -C "$repo" -c user.name=t -c user.email=t@t commit -q -m two
gen "$repo"
[ "$(commit_in)" = "$(git -C "$repo" rev-parse --short=12 HEAD)" ] || fail "generator: '$(commit_in)' is not HEAD"
grep -qx "#define VEXA_VERSION \"$version\"" "$scratch/vexa_version.h" || fail "generator: no VEXA_VERSION $version"
touch -d @1000000000 "$scratch/vexa_version.h"
gen "$repo"
[ "$(stat -c %Y "$scratch/vexa_version.h")" = 1000000000 ] || fail "generator: header rewritten with the same commit"
echo b >"$repo/file"
gen "$repo"
[ "$(commit_in)" = "$(git -C "$repo" rev-parse --short=12 HEAD)-dirty" ] || fail "generator: an edited tree gave '$(commit_in)'"
git -C "$repo" -c user.name=t -c user.email=t@t commit -q -am three
gen "$repo"
[ "$(commit_in)" = "$(git -C "$repo" rev-parse --short=12 HEAD)" ] || fail "generator: a new commit gave '$(commit_in)'"
# A tree inside another repository is not that repository's commit.
mkdir "$repo/unpacked"
gen "$repo/unpacked"
[ "$(commit_in)" = unknown ] || fail "generator: a tree inside another checkout gave '$(commit_in)'"

[ "$failed" = 0 ] && echo "version: $# programs say $version (commit $head); the header follows HEAD"
exit "$failed"
