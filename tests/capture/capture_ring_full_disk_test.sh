#!/bin/bash
# The rolling capture on a disk kept full for 5 s, then emptied:
# vexa-link over the simulator with --capture-ring on a tmpfs of its own
# (8 MB), a window of one second in files of one second (two files of about
# 2 MB kept). While the disk is full the capture fails and counts its loss;
# once the filler is gone it comes back, and from then on the files on disk
# are the window's alone (two at most) and the disk is not full: the files
# of the failing stretch do not stay behind.
# Usage: capture_ring_full_disk_test.sh VEXA_LINK STATION
# Exit status 77 (skipped) when a tmpfs cannot be mounted here.
set -u
LINK=$1
STATION=$2
KEEP=2 # files kept: a window of 1 s in files of 1 s, and the one being written
T=$(mktemp -d /tmp/vexa-capring-XXXXXX)
MNT=$T/small
PID=
cleanup() {
    [ -n "$PID" ] && kill -KILL "$PID" 2>/dev/null
    mountpoint -q "$MNT" 2>/dev/null && umount "$MNT"
    rm -rf "$T"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    ls -l "$MNT" 2>/dev/null | sed 's/^/    /'
    [ -f "$T/err" ] && grep '^vexa-link' "$T/err" | tail -8 | sed 's/^/    /'
    exit 1
}

mkdir -p "$MNT"
if ! mount -t tmpfs -o size=8m tmpfs "$MNT" 2>"$T/mount.err"; then
    echo "capture_ring_full_disk: skipped: cannot mount a tmpfs of our own: $(cat "$T/mount.err")"
    exit 77
fi

# The status document's field, "" while it is not there or half-renamed.
field() {
    python3 - "$T/st.json" "$1" <<'EOF' 2>/dev/null
import json, sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2].split('.'):
    v = v[k]
print(v)
EOF
}

# Polls until CONDITION (a shell expression) holds, at most SECONDS.
wait_until() {
    local seconds=$1 i
    shift
    for i in $(seq $((seconds * 20))); do
        eval "$@" && return 0
        kill -0 "$PID" 2>/dev/null || fail "vexa-link ended early"
        sleep 0.05
    done
    return 1
}

files_on_disk() {
    find "$MNT" -maxdepth 1 -name 'cap.*.pcap' | wc -l
}

free_bytes() {
    python3 -c 'import os, sys; s = os.statvfs(sys.argv[1]); print(s.f_bavail * s.f_frsize)' "$MNT"
}

# At most the window's files, and room left on the disk: its size less two
# files of about 2 MB (a slow build writes fewer frames a second).
window_only() {
    local what=$1 n free
    n=$(files_on_disk)
    free=$(free_bytes)
    [ "$n" -le "$KEEP" ] || fail "$what: $n capture files on disk, the window has $KEEP"
    [ "$free" -ge $((2 * 1024 * 1024)) ] || fail "$what: only $free bytes free on the 8 MB disk"
}

"$LINK" --simulate --status "$T/st.json" --capture "$MNT/cap.pcap" --capture-ring 0.02 --capture-segment 1 \
    "$STATION" >/dev/null 2>"$T/err" &
PID=$!
# The set has turned over: files begun beyond the window.
wait_until 15 '[ "$(field capture.files)" -gt 3 ] 2>/dev/null' || fail "the rolling set never turned over"
window_only "before the fill"

# The disk is kept full for 5 s: another writer takes whatever room appears,
# the room the set gives up by deleting its oldest files too, until the set
# is down to the file it writes and fails.
end=$(($(date +%s%N) + 5000000000))
while [ "$(date +%s%N)" -lt "$end" ]; do
    dd if=/dev/zero bs=64k >>"$MNT/fill" 2>/dev/null
    sleep 0.05
done
[ "$(field outputs.capture.failures)" -ge 1 ] 2>/dev/null || fail "the capture never failed on the full disk"
rm -f "$MNT/fill"

# Room again: the capture comes back, and the window turns over twice.
wait_until 15 '[ "$(field outputs.capture.state)" = ok ]' || fail "the capture never came back"
files=$(field capture.files)
wait_until 15 '[ "$(field capture.files)" -ge $((files + KEEP + 1)) ] 2>/dev/null' ||
    fail "no new capture files after the space came back"
window_only "after the fill"

kill -TERM "$PID"
wait "$PID"
RC=$?
PID=
[ "$RC" = 1 ] || fail "exit status $RC, want 1 (frames were lost)"
grep -q "^vexa-link: capture $MNT/cap.pcap: .* [1-9][0-9]* lost, " "$T/err" || fail "no loss told at the end"
window_only "after the stop"
echo "ok   a 5 s full disk leaves the window's $KEEP files and $(($(free_bytes) / 1024)) KB free"
