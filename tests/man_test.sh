#!/usr/bin/env bash
# Every manual page the build makes renders at 80 columns with no line longer
# than 80, without a groff warning (but groff's "cannot adjust line" for a
# word longer than the line: not a fault of the page), opens with its .TH
# header, and has the whatis entry lexgrog reads: "name - what it is".
#
#   man_test.sh MAN_DIR
set -euo pipefail
dir=$1
failed=0
fail() { echo "FAIL: $*"; failed=1; }
export LC_ALL=C.UTF-8 MANWIDTH=80
n=0
while read -r name section; do
  [ -n "$name" ] || continue
  page=$dir/$name.$section.gz
  [ -f "$page" ] || { fail "no page $name($section)"; continue; }
  n=$((n + 1))
  zcat "$page" | sed -n 1p | grep -q "^\.TH \"${name^^}\" \"$section\" \"[0-9-]*\" \"vexa-fieldbus [0-9.]*\" " ||
    fail "$name($section): header '$(zcat "$page" | sed -n 1p)'"
  whatis=$(lexgrog "$page" 2>&1) || true
  [[ "$whatis" == *": \"$name - "?*\" ]] || fail "$name($section): lexgrog says $whatis"
  out=$(man --warnings -E UTF-8 -l "$page" 2>"$dir/$name.err") || fail "$name($section): man exited $?"
  warn=$(grep -v 'cannot adjust line' "$dir/$name.err" || true)
  rm -f "$dir/$name.err"
  [ -z "$warn" ] || fail "$name($section): $warn"
  wide=$(printf '%s\n' "$out" | while IFS= read -r line; do
    [ "$(printf '%s' "$line" | wc -L)" -le 80 ] || printf '%s\n' "$line"
  done)
  [ -z "$wide" ] || fail "$name($section): lines over 80 columns:"$'\n'"$wide"
done <<'EOF_PAGES'
vexa-link 1
vexa-linkctl 1
vexa-station 5
vexa-spidev 1
regserver 1
regpoller 1
EOF_PAGES
[ "$failed" = 0 ] && echo "man pages: $n render at 80 columns, each with its whatis entry"
exit "$failed"
