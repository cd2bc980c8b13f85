#!/bin/bash
# Every output through a file system that fills and empties twice: the full
# station over the simulator for SOAK_SECONDS (default 120) with the rolling
# capture, the flight recorder and its file, the status document, the events
# (all four on a tmpfs of our own) and the Modbus gateway with mbpoll polling
# it. At a quarter and at five eighths of the run the tmpfs is filled for
# SOAK_FULL_SECONDS (default 10), then emptied; SOAK_TMPFS_SIZE (default 400m)
# sizes the tmpfs. Not part of `make test`: run
# it by hand (as root, for the mount) and read its figures.
#   bench/outputs_soak.sh build/bin/vexa-link config/full-station.xml
# Checks: the run's exit status is 1 (frames and documents were lost while
# the disk was full, and that fails the run), no event is lost, the events
# and the final status document say when each output failed and came back
# (the capture and the status document twice; the events only when their
# file's last page had no room left).
set -u
LINK=${1:-build/bin/vexa-link}
STATION=${2:-config/full-station.xml}
DUR=${SOAK_SECONDS:-120}
FULL=${SOAK_FULL_SECONDS:-10}
# The tmpfs: room for the run's own files between the fills (the flight
# recorder's dumps add up: some 14 MB each for the full station).
SIZE=${SOAK_TMPFS_SIZE:-400m}
# The rolling capture on the filling disk: SOAK_CAPTURE_RING minutes
# (default 1, decimals allowed) in files of SOAK_CAPTURE_SEGMENT seconds
# (default 60). At the end its files on disk must be the window's and no
# more, and the disk not full.
RING=${SOAK_CAPTURE_RING:-1}
SEGMENT=${SOAK_CAPTURE_SEGMENT:-60}
T=$(mktemp -d /tmp/vexa-outputs-soak-XXXXXX)
MNT=$T/disk
mkdir -p "$MNT"
PID=
POLLER=
cleanup() {
    [ -n "$POLLER" ] && kill "$POLLER" 2>/dev/null
    [ -n "$PID" ] && kill -KILL "$PID" 2>/dev/null
    mountpoint -q "$MNT" && umount "$MNT"
    rm -rf "$T"
}
trap cleanup EXIT
if ! mount -t tmpfs -o "size=$SIZE" tmpfs "$MNT"; then
    echo "outputs_soak: cannot mount a tmpfs of our own (needs root)"
    exit 2
fi
command -v mbpoll >/dev/null || { echo "outputs_soak: needs mbpoll (Debian mbpoll)"; exit 2; }
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

"$LINK" --simulate --status "$MNT/status.json" --events "$MNT/events.log" \
    --capture "$MNT/cap.pcap" --capture-ring "$RING" --capture-segment "$SEGMENT" \
    --diagnostics "$MNT/diag.log" --diagnostics-ring 20 \
    --slow-cycle 3 --fault crc=0.002 \
    --modbus "127.0.0.1:$PORT" "$STATION" >"$T/stdout" 2>"$T/stderr" &
PID=$!
START=$(date +%s.%N)
elapsed() { python3 -c "import time; print(f'{time.time() - $START:.1f}')"; }

# The poller: one mbpoll read of the station block after another.
(
    ok=0
    bad=0
    trap 'echo "$ok $bad" >"$T/poller"; exit 0' TERM
    while :; do
        if mbpoll -m tcp -a 1 -0 -1 -o 2 -p "$PORT" -t 3 -r 0 -c 17 127.0.0.1 >/dev/null 2>&1; then
            ok=$((ok + 1))
        else
            bad=$((bad + 1))
        fi
        sleep 0.05 &
        wait $!
    done
) &
POLLER=$!

rss_max=0
sample_rss() {
    local r
    r=$(awk '/VmRSS/ {print $2}' "/proc/$PID/status" 2>/dev/null)
    [ -n "$r" ] && [ "$r" -gt "$rss_max" ] && rss_max=$r
}
# Waits until SECONDS into the run, sampling the RSS.
until_t() {
    while python3 -c "import sys, time; sys.exit(0 if time.time() - $START < $1 else 1)"; do
        kill -0 "$PID" 2>/dev/null || { echo "outputs_soak: vexa-link ended early"; tail -5 "$T/stderr"; exit 1; }
        sample_rss
        sleep 0.5
    done
}
fill_for() {
    echo "$(elapsed) s: filling the disk"
    # Kept full: what the outputs free (the capture gives up its oldest
    # files on ENOSPC) is taken again.
    ( while :; do dd if=/dev/zero bs=1M >>"$MNT/fill" 2>/dev/null; sleep 0.1; done ) &
    local topper=$!
    until_t "$1"
    kill "$topper"
    wait "$topper" 2>/dev/null
    rm -f "$MNT/fill"
    echo "$(elapsed) s: disk emptied"
}

until_t $((DUR / 4))
fill_for $((DUR / 4 + FULL))
until_t $((DUR * 5 / 8))
fill_for $((DUR * 5 / 8 + FULL))
until_t "$DUR"
kill -TERM "$POLLER"
wait "$POLLER"
POLLER=
kill -TERM "$PID"
wait "$PID"
RC=$?
PID=

echo "== exit status $RC"
grep '^vexa-link: ' "$T/stderr" | grep -v ': config/' | sed 's/^/   /'
echo "== the events' own record of the outputs"
grep ' output ' "$MNT/events.log" | sed 's/^/   /'
python3 - "$MNT/status.json" "$MNT/events.log" "$T/poller" "$rss_max" "$RC" "$MNT" "$RING" "$SEGMENT" <<'EOF'
import glob, json, math, os, sys
doc = json.load(open(sys.argv[1]))
events = open(sys.argv[2]).read().splitlines()
ok, bad = open(sys.argv[3]).read().split()
rc = int(sys.argv[5])
link = doc["link"]
print("== figures")
print(f"   cycles {link['cycles']}, period p50 {link['periodMs']['p50']} ms p99 {link['periodMs']['p99']} ms "
      f"max {link['periodMs']['max']} ms; max RSS {int(sys.argv[4]) // 1024} MB")
print(f"   events raised (final document) {link['events']}, lines in the events file {len(events)}")
c = doc["capture"]
print(f"   capture: frames {c['frames']}, written {c['written']}, lost {c['lost']}, dropped {c['dropped']}, files {c['files']}")
g = doc.get("gateway", {})
print(f"   gateway: requests {g.get('requests')}, exceptions {g.get('exceptions')}; mbpoll reads ok {ok}, failed {bad}")
print("   outputs (final document):")
fails = []
for name, o in doc["outputs"].items():
    print(f"     {name:12} {o['state']:8} failures {o['failures']}, failed writes {o['failedWrites']}, "
          f"retries {o['retries']}, lost {o['lost']} {o['lostUnit']}, skipped {o['skipped']}, since {o['since']}")
# The capture and the status document need new blocks for every write; the
# events may find room in the last page of their file and never fail.
for name in ("capture", "status", "events"):
    o = doc["outputs"][name]
    if name == "events":
        stretches = sum(" output events failing: " in l for l in events)
        back = sum(" output events written again" in l for l in events)
        if stretches != back or o["state"] != "ok":
            fails.append(f"events: {stretches} failing, {back} back")
        continue
    if o["failures"] < 2:
        fails.append(f"{name}: {o['failures']} failing stretches, want 2")
    if o["state"] != "ok":
        fails.append(f"{name}: {o['state']} at the end")
    if sum(f" output {name} failing: " in l for l in events) < 2:
        fails.append(f"{name}: fewer than 2 failing events")
    if sum(f" output {name} written again" in l for l in events) < 2:
        fails.append(f"{name}: fewer than 2 written-again events")
if doc["outputs"]["events"]["lost"] != 0:
    fails.append(f"events lost: {doc['outputs']['events']['lost']}")
if len(events) < link["events"]:
    fails.append(f"{link['events']} events raised, {len(events)} written")
ring_files = len(glob.glob(sys.argv[6] + "/cap.*.pcap"))
keep = math.ceil(round(float(sys.argv[7]) * 60) / int(sys.argv[8])) + 1
st = os.statvfs(sys.argv[6])
print(f"   capture files on disk {ring_files} (window {keep}); disk {100 - 100 * st.f_bavail // st.f_blocks} % full")
if ring_files > keep:
    fails.append(f"{ring_files} capture files on disk, the window has {keep}")
if st.f_bavail == 0:
    fails.append("the disk is full at the end")
if not any(" stop: SIGTERM after " in l for l in events):
    fails.append("no stop event")
if not doc["final"]:
    fails.append("the last document is not the final one")
if rc != 1:
    fails.append(f"exit status {rc}, want 1 (losses)")
if int(ok) == 0:
    fails.append("no Modbus read went through")
print("== " + ("PASS" if not fails else "FAIL: " + "; ".join(fails)))
sys.exit(1 if fails else 0)
EOF
