#!/usr/bin/env bash
# clang-format over our own parts, by the root .clang-format: every C++ file
# git tracks but those of the system's own folders (registry/, transmit/,
# scaling/, tools/regserver/, tools/regpoller/), which keep their layout.
#   scripts/format.sh          reformat in place
#   scripts/format.sh --check  one line per file that is not formatted, status 1
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' |
  grep -v -E '^(registry|transmit|scaling|tools/regserver|tools/regpoller)/')
if [ "${1:-}" = --check ]; then
  bad=0
  for f in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
      echo "format: $f is not formatted (scripts/format.sh)"
      bad=1
    fi
  done
  exit "$bad"
fi
clang-format -i "${files[@]}"
