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
# The pane's commands run in bash whatever the login shell (dash, where
# SHELL is unset, gave the hang-up's wait an exit status of -1).
cat >"$dir/tmux.conf" <<'CONF'
set -g status off
set -g history-limit 5000
set -g default-shell /bin/bash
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

# The control room's sizes: the scripted station (EAU 2 leaves, PCS 1032
# trips at cycle 40) held on its first page by h, then paged by hand. Every
# page carries the state line with the fault and the stale node; the rows of
# the faulted and the stale node show their status whole; b pages back; q
# ends the run as SIGINT does, and the terminal gets its mode back. Each
# size's pages are kept in build/view-captures for a look.
captures="$(dirname "$link")/../view-captures"
mkdir -p "$captures"
state_line() { pane capture-pane -p | sed -n 2p | grep -q "faulted 1  stale 1  alarms 2"; }
header_has() { pane capture-pane -p | head -1 | grep -q -- "$1"; }
check_keys() {
  local cols=$1 rows=$2 out="$captures/scripted-${1}x${2}.txt"
  runs=$((runs + 1))
  sock="vexa-view-$$-$runs"
  rm -f "$dir/rc" "$dir/stty"
  tmux -L "$sock" -f "$dir/tmux.conf" new-session -d -s view -x "$cols" -y "$rows" \
    "before=\$(stty -g); TERM=xterm '$link' --simulate --seconds 60 --summary 0.1 '$src/tests/host/fixtures/scripted-station.xml' >/dev/null; echo \$? >'$dir/rc.tmp'; [ \"\$(stty -g)\" = \"\$before\" ] && echo same >'$dir/stty'; mv '$dir/rc.tmp' '$dir/rc'; exec cat"
  within 1000 header_shown || fail "${cols}x$rows: no view on the screen"
  within 1000 state_line || fail "${cols}x$rows: no state line with the fault and the stale node"
  pane send-keys h
  within 500 header_has " held" || fail "${cols}x$rows: h does not hold the pages"
  pane send-keys g
  within 500 header_has "page 1/\|PT [0-9]*  CT [0-9]*  held" || fail "${cols}x$rows: g is not the first page"
  local pages=1 p
  pages=$(pane capture-pane -p | head -1 | sed -n 's|.*page 1/\([0-9]*\).*|\1|p')
  pages=${pages:-1}
  : >"$out"
  local saw_fault=0 saw_stale=0
  for ((p = 1; p <= pages; p++)); do
    if [ "$pages" -gt 1 ]; then
      within 500 header_has "page $p/$pages" || fail "${cols}x$rows: space does not reach page $p"
    fi
    pane capture-pane -p -J >"$dir/screen"
    cat "$dir/screen" >>"$out"
    printf '%s\n' "----- end of page $p/$pages" >>"$out"
    sed -n 2p "$dir/screen" | grep -q "^link up.*faulted 1  stale 1  alarms 2  newest " ||
      fail "${cols}x$rows page $p: no state line"
    awk -v w="$cols" 'length($0) > w { exit 1 }' "$dir/screen" || fail "${cols}x$rows page $p: a line too long"
    if grep -q '^ 103 ' "$dir/screen"; then
      grep -qE ' 1032 +[-0-9]+ +[-0-9]+ +([-0-9]+ +)?FAULT( |$)' "$dir/screen" || fail "${cols}x$rows: PCS 1032's FAULT cut"
      saw_fault=1
    fi
    if grep -qE '^ +2 +[^ ]+ +stale' "$dir/screen"; then
      grep -qE '^ +2 +[^ ]+ +stale: not in the node table$' "$dir/screen" || fail "${cols}x$rows: EAU 2's stale cut"
      saw_stale=1
    fi
    pane send-keys Space
  done
  [ "$saw_fault" = 1 ] && [ "$saw_stale" = 1 ] || fail "${cols}x$rows: the faulted or the stale node on no page"
  if [ "$pages" -gt 1 ]; then
    within 500 header_has "page 1/$pages" || fail "${cols}x$rows: paging does not wrap to page 1"
    pane send-keys b
    within 500 header_has "page $pages/$pages" || fail "${cols}x$rows: b does not page back"
    pane send-keys PageUp
    within 500 header_has "page $((pages - 1))/$pages" || fail "${cols}x$rows: PgUp does not page back"
  fi
  pane send-keys q
  within 1000 stopped || fail "${cols}x$rows: q does not end the run"
  # As for SIGINT: the link's status (0, up at the end).
  [ "$(cat "$dir/rc")" = 0 ] || fail "${cols}x$rows: exit status $(cat "$dir/rc") after q"
  [ -s "$dir/stty" ] || fail "${cols}x$rows: the terminal's mode not restored"
  pane capture-pane -p -J | grep -q "vexa-link: quit after" || fail "${cols}x$rows: no quit line"
  tmux -L "$sock" kill-server >/dev/null 2>&1 || true
}
check_keys 80 24
check_keys 80 40
check_keys 132 50

# A hang-up: the pane killed, its shell gets SIGHUP and passes it on as an
# interactive shell does; the run ends as for SIGTERM (the link's status, 0)
# and says so in the events. The wrapper records the status.
runs=$((runs + 1))
sock="vexa-view-$$-$runs"
rm -f "$dir/rc" "$dir/events"
tmux -L "$sock" -f "$dir/tmux.conf" new-session -d -s view -x 80 -y 24 \
  "TERM=xterm '$link' --simulate --seconds 60 --summary 0.1 --events '$dir/events' '$src/tests/host/fixtures/scripted-station.xml' </dev/tty >/dev/null & trap 'kill -HUP \$!' HUP; wait \$!; wait \$!; echo \$? >'$dir/rc.tmp'; mv '$dir/rc.tmp' '$dir/rc'"
within 1000 header_shown || fail "hang-up: no view on the screen"
tmux -L "$sock" kill-pane -t view
within 1000 stopped || fail "hang-up: vexa-link did not stop"
[ "$(cat "$dir/rc")" = 0 ] || fail "hang-up: exit status $(cat "$dir/rc")"
grep -q "info stop: hang-up after [0-9]* cycles, link up" "$dir/events" || fail "hang-up: no stop event"
echo "view_terminal: the view fits 80 x 40 and stays on one screen; at 80x24, 80x40 and 132x50 every page tells the fault and the stale node, keys page, hold and quit; a hang-up ends the run"
