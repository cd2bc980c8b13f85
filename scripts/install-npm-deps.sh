#!/usr/bin/env bash
# Installs the node.js packages the build and the tests use, from their lock
# files, into the build tree (never into the source tree, never globally):
# each folder under tests/ that has a package-lock.json gets `npm ci` into
# <build>/npm/<folder>/node_modules, and the web page's bundler (web/) into
# <build>/npm/page/node_modules. A folder whose lock file is unchanged
# since its last install is left as it is (a stamp beside node_modules).
#
#   scripts/install-npm-deps.sh [BUILD_DIR [FOLDER]]
#       BUILD_DIR default: build/ of the repo; FOLDER (web, tests/sparkplug,
#       ...): that one only (the build installs the page's bundler so).
#
# node and npm come from Debian (packages nodejs and npm, scripts/check-deps.sh);
# install-deps.sh calls this after installing them.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
only=${2:-}

command -v npm >/dev/null 2>&1 || { echo "install-npm-deps: npm is missing (Debian package npm)" >&2; exit 1; }

for lock in "$repo"/tests/*/package-lock.json "$repo"/web/package-lock.json; do
  [ -f "$lock" ] || continue
  src=$(dirname "$lock")
  if [ -n "$only" ] && [ "$src" != "$repo/$only" ]; then
    continue
  fi
  name=$(basename "$src")
  label=tests/$name
  if [ "$src" = "$repo/web" ]; then
    name=page
    label=web
  fi
  dest=$build/npm/$name
  stamp=$dest/.installed
  want=$(cat "$src/package.json" "$lock" | sha256sum | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -d "$dest/node_modules" ]; then
    touch "$stamp" # newer than its lock file: a build step that waits on it is done
    continue
  fi
  mkdir -p "$dest"
  cp "$src/package.json" "$lock" "$dest/"
  echo "install-npm-deps: npm ci for $label"
  # --ignore-scripts: the packages are plain JavaScript, or bring their
  # program in an optional dependency of their platform (esbuild's
  # @esbuild/linux-x64); none needs its install scripts to run here.
  (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  echo "$want" >"$stamp"
done
