#!/bin/bash
# Every output under faults: vexa-link over the simulator with one output
# at a time pointed at a fault (a full file system on a small tmpfs of our
# own, /dev/full, a pipe whose reader goes away, a closed standard
# descriptor, a SIGHUP storm while the reopen fails). Each case: the exit
# status, and a line that must be on standard error.
# Usage: output_faults_test.sh VEXA_LINK STATION
set -u
LINK=$1
STATION=$2
T=$(mktemp -d /tmp/vexa-outputs-XXXXXX)
MNT=$T/small
mkdir -p "$MNT"
fails=0
if mount -t tmpfs -o size=64k tmpfs "$MNT" 2>/dev/null; then
    TMPFS=1
    # Fill it: the outputs then find no room.
    dd if=/dev/zero of="$MNT/fill" bs=4k 2>/dev/null
else
    TMPFS=0
    echo "output_faults: no tmpfs of our own (not permitted): the full-disk cases are skipped"
fi
cleanup() {
    [ "$TMPFS" = 1 ] && umount "$MNT"
    rm -rf "$T"
}
trap cleanup EXIT

# name | needs tmpfs | expected status | expected line | command
check() {
    local name=$1 need=$2 want=$3 line=$4
    shift 4
    if [ "$need" = 1 ] && [ "$TMPFS" = 0 ]; then
        return
    fi
    local err=$T/$name.err
    timeout 30 bash -o pipefail -c "$*" 2>"$err" >/dev/null
    local got=$?
    if [ "$got" != "$want" ] || { [ -n "$line" ] && ! grep -qF -- "$line" "$err"; }; then
        echo "FAIL $name: status $got (want $want), line '$line'"
        sed 's/^/    /' "$err" | grep -v '^    [A-Z ]' | tail -8
        fails=$((fails + 1))
    else
        echo "ok   $name"
    fi
}

# stdout closed, with --diagnostics on it: SIGTERM still ends the run.
check stdout-closed 0 0 "SIGTERM after" \
    "'$LINK' --simulate --diagnostics '$T/d1' '$STATION' >&- & p=\$!; sleep 1; kill -TERM \$p; wait \$p"
check stderr-closed 0 0 "" "'$LINK' --simulate --cycles 50 '$STATION' 2>&-"
check ring-too-large 0 1 "more than the recorder's limit" \
    "'$LINK' --simulate --cycles 20 --diagnostics-ring 1000000 --diagnostics '$T/r' '$STATION'"
check events-pipe-gone 0 1 "/dev/stdout: Broken pipe" \
    "'$LINK' --simulate --cycles 300 --diagnostics '$T/d4' --events /dev/stdout '$STATION' | head -c 10 >/dev/null"
check events-dev-full 0 1 "output events: " "'$LINK' --simulate --cycles 300 --events /dev/full '$STATION'"
check events-full-disk 1 1 "output events failing: $MNT/ev" "'$LINK' --simulate --cycles 300 --events '$MNT/ev' '$STATION'"
check recorder-full-disk 1 1 "output diagnostics: " \
    "'$LINK' --simulate --cycles 300 --diagnostics-ring 5 --diagnostics '$MNT/dg' --fault no-reply=1@data '$STATION'"
check status-full-at-start 1 1 "--status $MNT/st: cannot write beside it" \
    "'$LINK' --simulate --cycles 50 --status '$MNT/st' '$STATION'"
# SIGHUP x 200 while the diagnostics file cannot be opened again: one event
# for the stretch, no dump per HUP.
check hup-storm 0 0 "output diagnostics failing" \
    "mkdir -p '$T/gone'; '$LINK' --simulate --seconds 3 --diagnostics-ring 5 --diagnostics '$T/gone/d' '$STATION' & p=\$!; sleep 1; rm -rf '$T/gone'; for i in \$(seq 200); do kill -HUP \$p; done; wait \$p; s=\$?; test \$(grep -c 'warning output diagnostics failing' '$T/hup-storm.err') -eq 1 && exit \$s"
exit $((fails > 0))
