#!/usr/bin/env bash
# The station view in a real terminal: vexa-link runs in a tmux pane of
# 80 x 40 and refreshes its view many times; the pane must then hold one
# screen that fits (no line over 80 columns, nothing scrolled into the
# history after the first view), with the header still on its first line,
# named status bits, the stale node, the empty and disabled slots and the
# stop line below. The full station must fit the same screen, a page at a time.
#
#   view_terminal_test.sh VEXA_LINK SOURCE_DIR VERSION
set -euo pipefail
link=$1
src=$2
version=$3

dir=$(mktemp -d /tmp/vexa-view-test-XXXXXX)
# A tmux server of our own for each run (a server being killed may still
# hold its socket when the next one starts).
runs=0
sock="vexa-view-$$-0"
cleanup() {
  for ((n = 0; n <= runs; n++)); do
    tmux -L "vexa-view-$$-$n" kill-server >/dev/null 2>&1 || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT

# A configuration of our own (no user's tmux.conf). The pane's shell waits
# on the terminal after vexa-link ends, writing nothing, so that the last
# screen stays as vexa-link left it; the exit status goes to a file.
cat >"$dir/tmux.conf" <<'CONF'
set -g status off
set -g history-limit 5000
CONF

fail() {
  echo "FAIL: $*"
  echo "--- the pane:"
  cat "$dir/screen" 2>/dev/null || true
  exit 1
}

# Polls, within a bound, until the command succeeds.
within() {
  local tries=$1
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    # A 20 ms poll step: the bound is what matters, not the step.
    sleep 0.02
  done
  return 1
}

pane() {
  local cmd=$1
  shift
  tmux -L "$sock" "$cmd" -t view "$@"
}
header_shown() { pane capture-pane -p | head -1 | grep -q "^vexa-link $version "; }
stopped() { [ -s "$dir/rc" ]; }

# Runs one station in the pane (with further options), checks the screen;
# what to find on the final screen (extended regular expressions) follows.
check_station() {
  local station=$1 seconds=$2 options=$3
  shift 3
  runs=$((runs + 1))
  sock="vexa-view-$$-$runs"
  rm -f "$dir/rc"
  tmux -L "$sock" -f "$dir/tmux.conf" new-session -d -s view -x 80 -y 40 \
    "TERM=xterm '$link' --simulate --seconds $seconds --summary 0.1 --status '$dir/status.json' $options '$station' >/dev/null; echo \$? >'$dir/rc'; exec cat"
  within 1000 header_shown || fail "$station: no view on the screen"
  local history
  history=$(pane display -p '#{history_size}')
  within 3000 stopped || fail "$station: vexa-link did not stop"
  [ "$(cat "$dir/rc")" = 0 ] || fail "$station: exit status $(cat "$dir/rc")"
  # -J joins what the terminal wrapped: a line too long shows as one.
  pane capture-pane -p -J >"$dir/screen"
  local longest lines
  longest=$(awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }' "$dir/screen")
  [ "$longest" -le 80 ] || fail "$station: a line of $longest columns"
  lines=$(sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$dir/screen" | wc -l)
  [ "$lines" -le 40 ] || fail "$station: $lines lines"
  [ "$(pane display -p '#{history_size}')" = "$history" ] || fail "$station: the view scrolled"
  head -1 "$dir/screen" | grep -q "^vexa-link $version " || fail "$station: the header is gone"
  # Several refreshes: the status document counts the snapshots.
  python3 -c "import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if d['sequence'] >= 5 and d['final'] else 1)" \
    "$dir/status.json" || fail "$station: fewer than 5 views"
  grep -q "time is up after" "$dir/screen" || fail "$station: no stop line"
  for want in "$@"; do
    grep -qE -- "$want" "$dir/screen" || fail "$station: no '$want' on the screen"
  done
  tmux -L "$sock" kill-server >/dev/null 2>&1 || true
}

# The program's own lines while the screen is kept (its events) show on
# the screen instead of scrolling it. The reset comes before the scripted
# events: a device reset clears a trip.
check_station "$src/tests/host/fixtures/scripted-station.xml" 1.5 "--reset device --reset-after 20" \
  ' info stop: time is up after [0-9]+ cycles' \
  '^ +2 +[^ ]+ +stale: not in the node table' \
  ' 1032 +[-0-9]+ +[-0-9]+ +[-0-9]+ FAULT' \
  '1014 disabled' \
  ' - empty' \
  'power_state' \
  ' run' \
  '^link ' '^per s +cycles [0-9.]+ +frames [0-9.]+ +accepted [0-9.]+ +rejected [0-9.]+'
check_station "$src/config/full-station.xml" 1.5 "" 'page [0-9]+/[0-9]+' '^ CCU +age'
echo "view_terminal: the view fits 80 x 40 and stays on one screen"
