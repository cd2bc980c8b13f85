#!/bin/bash
# Outputs that stall or come back, while the supervisor runs on: vexa-link
# over the simulator with one output pointed at a fault that lasts, watched
# through its status document.
#   stderr-fifo   standard error on a FIFO that is held open but never read
#                 (filled up front): the status document keeps updating,
#                 SIGTERM ends the run within a few seconds, the loss is
#                 counted and the exit status is 1.
#   events-fifo   the events likewise (the write that never returns is the
#                 one a stopped FUSE server gives): shown failing once the
#                 write has not returned for 5 s.
#   capture-enospc  --capture-ring on a tmpfs of 64 MB (some 30 s of capture) filled while the link
#                 runs, then emptied: a new segment, the "failing" and
#                 "written again" events, the loss counted, exit status 1.
# Usage: output_stalls_test.sh VEXA_LINK STATION CASE
set -u
LINK=$1
STATION=$2
CASE=$3
T=$(mktemp -d /tmp/vexa-stalls-XXXXXX)
MNT=$T/small
PID=
cleanup() {
    [ -n "$PID" ] && kill -KILL "$PID" 2>/dev/null
    exec 7<&- 2>/dev/null
    mountpoint -q "$MNT" 2>/dev/null && umount "$MNT"
    rm -rf "$T"
}
trap cleanup EXIT
fail() {
    echo "FAIL $CASE: $*"
    [ -f "$T/err" ] && grep '^vexa-link' "$T/err" | tail -8 | sed 's/^/    /'
    [ -f "$T/ev" ] && tail -8 "$T/ev" | sed 's/^/    /'
    exit 1
}

# The status document's field, "" while it is not there or half-renamed.
field() {
    python3 - "$T/st.json" "$1" <<'EOF' 2>/dev/null
import json, sys
d = json.load(open(sys.argv[1]))
v = d
for k in sys.argv[2].split('.'):
    v = v[k]
print(v)
EOF
}

# Polls until the document's FIELD equals WANT, at most SECONDS.
wait_field() {
    local f=$1 want=$2 seconds=$3 i
    for i in $(seq $((seconds * 20))); do
        [ "$(field "$f")" = "$want" ] && return 0
        sleep 0.05
    done
    return 1
}

# A FIFO held open for reading on fd 7 and filled: every write blocks.
stuck_fifo() {
    mkfifo "$1"
    exec 7<>"$1"
    python3 -c "
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)
try:
    while True:
        os.write(fd, b'.' * 4096)
except BlockingIOError:
    pass" "$1"
}

# SIGTERM, then the run's end within SECONDS: its exit status in $RC.
stop_within() {
    local seconds=$1 i
    kill -TERM "$PID"
    for i in $(seq $((seconds * 20))); do
        if ! kill -0 "$PID" 2>/dev/null; then
            wait "$PID"
            RC=$?
            PID=
            return 0
        fi
        sleep 0.05
    done
    fail "SIGTERM not acted on within $seconds s"
}

# The supervisor runs on: the document's sequence moves.
keeps_updating() {
    wait_field final False 10 || fail "no status document"
    local a b i
    a=$(field sequence)
    for i in $(seq 100); do
        b=$(field sequence)
        [ -n "$b" ] && [ "$b" -gt $((a + 2)) ] && return 0
        sleep 0.05
    done
    fail "status document stopped at sequence $a"
}

case $CASE in
stderr-fifo)
    stuck_fifo "$T/errfifo"
    "$LINK" --simulate --status "$T/st.json" --summary 0.05 "$STATION" >/dev/null 2>"$T/errfifo" &
    PID=$!
    keeps_updating
    wait_field outputs.stderr.state failing 10 || fail "stderr never shown failing"
    stop_within 8
    [ "$RC" = 1 ] || fail "exit status $RC, want 1"
    [ "$(field final)" = True ] || fail "no final document"
    [ "$(field outputs.stderr.lost)" -gt 0 ] || fail "stderr's loss not counted"
    ;;
events-fifo)
    stuck_fifo "$T/evfifo"
    # A data outage raises events that can only wait.
    "$LINK" --simulate --status "$T/st.json" --events "$T/evfifo" --fault 'no-reply=1@data' "$STATION" >/dev/null 2>"$T/err" &
    PID=$!
    keeps_updating
    # The write that does not return makes the output failing (after 5 s).
    wait_field outputs.events.state failing 12 || fail "the events never shown failing"
    keeps_updating
    stop_within 8
    [ "$RC" = 1 ] || fail "exit status $RC, want 1"
    [ "$(field final)" = True ] || fail "no final document"
    grep -q "^vexa-link: output events: [1-9][0-9]* events lost" "$T/err" || fail "the events' loss not told"
    grep -q "^vexa-link: SIGTERM after" "$T/err" || fail "no stop line"
    ;;
capture-enospc)
    mkdir -p "$MNT"
    if ! mount -t tmpfs -o size=64m tmpfs "$MNT" 2>/dev/null; then
        echo "output_stalls: no tmpfs of our own (not permitted): $CASE skipped"
        exit 0
    fi
    "$LINK" --simulate --status "$T/st.json" --events "$T/ev" --capture "$MNT/cap.pcap" --capture-ring 1 \
        "$STATION" >/dev/null 2>"$T/err" &
    PID=$!
    keeps_updating
    # The disk fills; the capture fails and says so.
    dd if=/dev/zero of="$MNT/fill" bs=1M 2>/dev/null
    wait_field outputs.capture.state failing 10 || fail "the capture never shown failing"
    files=$(field capture.files)
    # Full until the document counts frames lost.
    for i in $(seq 200); do
        [ "$(field outputs.capture.lost)" -gt 0 ] 2>/dev/null && break
        sleep 0.05
    done
    rm -f "$MNT/fill"
    # Room again: the capture comes back with a new file.
    wait_field outputs.capture.state ok 15 || fail "the capture never came back"
    for i in $(seq 100); do
        [ "$(field capture.files)" -gt "$files" ] && break
        sleep 0.05
    done
    [ "$(field capture.files)" -gt "$files" ] || fail "no new capture file after the space came back"
    stop_within 8
    [ "$RC" = 1 ] || fail "exit status $RC, want 1 (frames were lost)"
    grep -q "warning output capture failing: .*No space left on device" "$T/ev" || fail "no failing event"
    grep -q "output capture written again" "$T/ev" || fail "no written-again event"
    [ "$(field outputs.capture.lost)" -gt 0 ] || fail "the capture's loss not counted"
    ;;
*)
    echo "unknown case $CASE"
    exit 2
    ;;
esac
echo "ok   $CASE"
