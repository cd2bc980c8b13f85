#!/bin/bash
# Every output through a file system that fills and empties twice: the full
# station over the simulator for SOAK_SECONDS (default 120; the issue's run
# is SOAK_SECONDS=600) with the rolling capture, the flight recorder and its
# file, the status document, the events, the metrics file (all five on a
# tmpfs of our own), /metrics scraped by curl, the Sparkplug B session to a
# mosquitto of our own (when installed) and the Modbus gateway with mbpoll
# polling it. At a quarter and at five eighths of the run the tmpfs is filled for
# SOAK_FULL_SECONDS (default 10), then emptied; SOAK_TMPFS_SIZE (default 400m)
# sizes the tmpfs. Not part of `make test`: run
# it by hand (as root, for the mount) and read its figures.
#   bench/outputs_soak.sh build/bin/vexa-link config/full-station.xml
# Checks: the run's exit status is 1 (frames and documents were lost while
# the disk was full, and that fails the run), no event is lost, the events
# and the final status document say when each output failed and came back
# (the capture and the status document twice; the events only when their
# file's last page had no room left), and the books balance: events raised =
# lines in the file + lost, frames = written + dropped + lost, and the final
# document's counts = the exit lines' (every output's loss, the capture's
# line).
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
    [ -n "${BROKER:-}" ] && kill "$BROKER" 2>/dev/null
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
freeport() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
PORT=$(freeport)
HTTP_PORT=$(freeport)
BROKER=
MQTT=()
if command -v mosquitto >/dev/null; then
    MQTT_PORT=$(freeport)
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$MQTT_PORT" >"$T/mosquitto.conf"
    [ "$(id -u)" = 0 ] && echo 'user root' >>"$T/mosquitto.conf"
    mosquitto -c "$T/mosquitto.conf" >"$T/mosquitto.log" 2>&1 &
    BROKER=$!
    for i in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $MQTT_PORT), 1)" 2>/dev/null && break
        sleep 0.05
    done
    MQTT=(--mqtt "mqtt://127.0.0.1:$MQTT_PORT")
else
    echo "outputs_soak: no mosquitto (Debian mosquitto): the run has no MQTT session"
fi

"$LINK" --simulate --status "$MNT/status.json" --events "$MNT/events.log" \
    --capture "$MNT/cap.pcap" --capture-ring "$RING" --capture-segment "$SEGMENT" \
    --diagnostics "$MNT/diag.log" --diagnostics-ring 20 \
    --metrics-file "$MNT/station.prom" --metrics "127.0.0.1:$HTTP_PORT" "${MQTT[@]}" \
    --slow-cycle 3 --fault crc=0.002 \
    --modbus "127.0.0.1:$PORT" "$STATION" >"$T/stdout" 2>"$T/stderr" &
PID=$!
START=$(date +%s.%N)
elapsed() { python3 -c "import time; print(f'{time.time() - $START:.1f}')"; }

# The poller: one mbpoll read of the station block after another, and a
# scrape of /metrics every tenth.
(
    ok=0
    bad=0
    scrapes=0
    trap 'echo "$ok $bad $scrapes" >"$T/poller"; exit 0' TERM
    while :; do
        if mbpoll -m tcp -a 1 -0 -1 -o 2 -p "$PORT" -t 3 -r 0 -c 17 127.0.0.1 >/dev/null 2>&1; then
            ok=$((ok + 1))
        else
            bad=$((bad + 1))
        fi
        if [ $(((ok + bad) % 10)) = 0 ] && curl -sf -m 2 "http://127.0.0.1:$HTTP_PORT/metrics" >"$T/scrape.new"; then
            mv "$T/scrape.new" "$T/scrape"
            scrapes=$((scrapes + 1))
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
python3 - "$MNT/status.json" "$MNT/events.log" "$T/poller" "$rss_max" "$RC" "$T/stderr" "$T/scrape" "$MNT" "$RING" "$SEGMENT" <<'EOF'
import glob, json, math, os, re, sys
doc = json.load(open(sys.argv[1]))
events = open(sys.argv[2], errors="replace").read().splitlines()
ok, bad, scrapes = open(sys.argv[3]).read().split()
rc = int(sys.argv[5])
err = open(sys.argv[6], errors="replace").read()
scrape = open(sys.argv[7]).read() if os.path.exists(sys.argv[7]) else ""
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
# The books. Events: every one raised is a line of the file or counted lost
# (a line torn by the full disk is lost, and ended before the next).
stamp = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+ (info|warning|error) ")
whole = sum(1 for l in events if stamp.match(l))
ev_lost = doc["outputs"]["events"]["lost"]
print("== the books")
print(f"   events: raised {link['events']} = lines {whole} + lost {ev_lost}: "
      f"{'balanced' if link['events'] == whole + ev_lost else 'NOT balanced'}")
if link["events"] != whole + ev_lost:
    fails.append(f"events: {link['events']} raised, {whole} lines + {ev_lost} lost")
print(f"   frames: {c['frames']} = written {c['written']} + dropped {c['dropped']} + lost {c['lost']}: "
      f"{'balanced' if c['frames'] == c['written'] + c['dropped'] + c['lost'] else 'NOT balanced'}")
if c["frames"] != c["written"] + c["dropped"] + c["lost"]:
    fails.append("frames do not balance")
# The final document against the exit lines: each output's loss, the capture's counts.
told = {m.group(1): (int(m.group(2)), m.group(3)) for m in
        re.finditer(r"^vexa-link: output (\S+): (\d+) (\S+) lost, ", err, re.M)}
for name, o in doc["outputs"].items():
    line = told.get(name)
    want = (o["lost"], o["lostUnit"]) if o["lost"] > 0 or o["state"] != "ok" else None
    got = line if line else None
    mark = "agree" if got == want or (want is None and got is None) else "DIFFER"
    print(f"   {name:12} document {o['lost']} {o['lostUnit']} lost, exit line {line[0] if line else '-'}: {mark}")
    if mark != "agree":
        fails.append(f"{name}: the document says {want}, the exit line {got}")
cap = re.search(r"^vexa-link: capture \S+: (\d+) frames, (\d+) written, (\d+) dropped, (\d+) lost", err, re.M)
if cap:
    line = tuple(map(int, cap.groups()))
    mine = (c["frames"], c["written"], c["dropped"], c["lost"])
    print(f"   capture      document {mine}, exit line {line}: {'agree' if mine == line else 'DIFFER'}")
    if mine != line:
        fails.append(f"capture: the document says {mine}, the exit line {line}")
else:
    fails.append("no capture line at the exit")
failing = re.findall(r'^vexa_output_failing\{output="([^"]+)"\} ', scrape, re.M)
print(f"   /metrics: {scrapes} scrapes, the last with vexa_output_failing for {', '.join(failing) or 'none'}")
if not failing:
    fails.append("/metrics has no vexa_output_failing")
for name in ("metrics", "mqtt") if "mqtt" in doc["outputs"] else ("metrics",):
    if name not in doc["outputs"]:
        fails.append(f"no outputs.{name} in the document")
o = doc["outputs"]["metrics"]
if o["failures"] < 2:
    fails.append(f"metrics: {o['failures']} failing stretches, want 2")
ring_files = len(glob.glob(sys.argv[8] + "/cap.*.pcap"))
keep = math.ceil(round(float(sys.argv[9]) * 60) / int(sys.argv[10])) + 1
st = os.statvfs(sys.argv[8])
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
