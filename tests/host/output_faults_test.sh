#!/bin/bash
# Every output under faults: vexa-link over the simulator with one output
# at a time pointed at a fault (a full file system on a small tmpfs of our
# own, /dev/full, a pipe whose reader goes away, a closed standard
# descriptor, a SIGHUP storm while the reopen fails, a symbolic link, a torn
# line). Each case: the exit status, and the lines (one a line of the
# argument) that must be on standard error.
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

# name | needs tmpfs | expected status | expected lines | command
check() {
    local name=$1 need=$2 want=$3 lines=$4
    shift 4
    if [ "$need" = 1 ] && [ "$TMPFS" = 0 ]; then
        return
    fi
    local err=$T/$name.err
    timeout 30 bash -o pipefail -c "$*" 2>"$err" >/dev/null
    local got=$?
    local missing=
    while IFS= read -r line; do
        [ -n "$line" ] && ! grep -qF -- "$line" "$err" && missing="$missing '$line'"
    done <<<"$lines"
    if [ "$got" != "$want" ] || [ -n "$missing" ]; then
        echo "FAIL $name: status $got (want $want), missing lines:$missing"
        sed 's/^/    /' "$err" | grep -v '^    [A-Z ]' | tail -8
        fails=$((fails + 1))
    else
        echo "ok   $name"
    fi
}

# Polls (at most 10 s) until the start line is in FILE: the supervisor runs,
# SIGTERM and SIGHUP are its. For a case's command.
started="for i in \$(seq 200); do grep -q 'simulated co-processor' \"\$E\" && break; sleep 0.05; done"

# stdout closed, with --diagnostics on it: SIGTERM still ends the run.
check stdout-closed 0 0 "SIGTERM after" \
    "E='$T/stdout-closed.err'; '$LINK' --simulate --diagnostics '$T/d1' '$STATION' >&- & p=\$!; $started; kill -TERM \$p; wait \$p"
# stdout closed and no --diagnostics: the report has nowhere to go, and is
# lost (an output's loss: its line, status 1), with or without --summary.
check stdout-closed-no-report 0 1 "output report failing: standard output (closed at the start
output report: 1 reports lost" "'$LINK' --simulate --cycles 100 '$STATION' >&-"
# ... unless told to run without it.
check stdout-closed-ignored 0 0 "output report failing: standard output" \
    "'$LINK' --simulate --cycles 100 --diagnostics-errors=ignore '$STATION' >&-"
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
    "E='$T/hup-storm.err'; mkdir -p '$T/gone'; '$LINK' --simulate --seconds 3 --diagnostics-ring 5 --diagnostics '$T/gone/d' '$STATION' & p=\$!; $started; rm -rf '$T/gone'; for i in \$(seq 200); do kill -HUP \$p; done; wait \$p; s=\$?; test \$(grep -c 'warning output diagnostics failing' '$T/hup-storm.err') -eq 1 && exit \$s"

# The metrics file on a full disk: an output like the others (its event, its
# entry, its loss), and the final file never written fails the run.
check metrics-full-disk 1 1 "output metrics failing: $MNT/m.prom: No space left on device
output metrics: " "'$LINK' --simulate --cycles 300 --summary 0.1 --metrics-file '$MNT/m.prom' --status '$T/mf.json' '$STATION'; s=\$?; python3 -c \"import json, sys; o = json.load(open('$T/mf.json'))['outputs']['metrics']; sys.exit(0 if o['lost'] > 0 and o['lostUnit'] == 'files' else 1)\" && exit \$s"
# The final status document is taken once the writers have drained: its
# events lost and capture counts are the exit lines' own.
check final-document-agrees 0 1 "output events: " "'$LINK' --simulate --cycles 300 --events /dev/full --status '$T/fa.json' --capture '$T/fa.pcap' '$STATION'; s=\$?; python3 - '$T/fa.json' '$T/final-document-agrees.err' <<'EOF' && exit \$s
import json, re, sys
doc = json.load(open(sys.argv[1]))
err = open(sys.argv[2]).read()
lost = int(re.search(r'^vexa-link: output events: (\d+) events lost', err, re.M).group(1))
f, w, d, l = map(int, re.search(r'^vexa-link: capture \S+: (\d+) frames, (\d+) written, (\d+) dropped, (\d+) lost', err, re.M).groups())
c = doc['capture']
ok = doc['final'] and doc['outputs']['events']['lost'] == lost > 0 and (c['frames'], c['written'], c['dropped'], c['lost']) == (f, w, d, l)
print(f'document: events lost {doc[\"outputs\"][\"events\"][\"lost\"]}, capture {c}; exit lines: {lost}, {(f, w, d, l)}', file=sys.stderr)
sys.exit(0 if ok else 1)
EOF"
# --status on a symbolic link: the file it leads to is replaced, the link stays.
check status-symlink 0 0 "" "echo old >'$T/st-target.json'; ln -s st-target.json '$T/st-link'; '$LINK' --simulate --cycles 50 --status '$T/st-link' '$STATION'; s=\$?; test -L '$T/st-link' && grep -q '\"final\": true' '$T/st-target.json' && exit \$s"
# An events file that ends inside a line (torn by a disk that filled for
# good): the next line is appended after a newline, not onto it.
check events-torn-line 0 0 "" "printf 'torn' >'$T/torn.ev'; '$LINK' --simulate --cycles 50 --events '$T/torn.ev' '$STATION'; s=\$?; test \"\$(head -1 '$T/torn.ev')\" = torn && sed -n 2p '$T/torn.ev' | grep -q ' info start: ' && exit \$s"
# The same torn for real: the file's last page has room for part of a line
# and the disk none for the rest. The run loses the line; the next run, with
# room again, starts its own on a line of its own.
if [ "$TMPFS" = 1 ]; then
    rm -f "$MNT/fill"
    head -c 4000 /dev/zero | tr '\0' x >"$MNT/torn.ev"
    echo >>"$MNT/torn.ev"
    dd if=/dev/zero of="$MNT/fill" bs=4k 2>/dev/null
fi
check events-torn-by-full-disk 1 1 "output events: " "'$LINK' --simulate --cycles 50 --events '$MNT/torn.ev' '$STATION'"
if [ "$TMPFS" = 1 ]; then
    rm -f "$MNT/fill"
fi
check events-torn-then-room 1 0 "" "'$LINK' --simulate --cycles 50 --events '$MNT/torn.ev' '$STATION'; s=\$?; test \$(grep -c ' info start: ' '$MNT/torn.ev') -ge 1 && ! grep -qE 'Z [0-9]+ [a-z]+ .*Z [0-9]+ [a-z]+ ' '$MNT/torn.ev' && test \$(wc -l <'$MNT/torn.ev') -ge 3 && exit \$s"
exit $((fails > 0))
