#!/bin/bash
# Remakes the replay's test captures in tests/replay/captures/ from simulated
# runs of vexa-link (BUILD: the build directory, default build):
#   faults.pcap        every fault kind the simulator injects, at a fixed seed
#   events-reset.pcap  a node leaving and returning, a PCS fault, a device reset
# Each is a short run (a few tens of cycles, about 4 KB a cycle), so that all
# of them stay a few hundred KB; every one replays with no difference
# (replay_test), and their replies seed the receivers' fuzz corpus
# (fuzz/corpus/receive_fuzz/replay-*).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
link=$build/bin/vexa-link
out=$here/captures
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

faults=()
for kind in no-reply crc crc-swap heartbeat head type length frame-number other-type; do
  faults+=(--fault "$kind=0.04")
done
"$link" --simulate --test-step --capture "$out/faults.pcap" --seed 7 "${faults[@]}" --cycles 32 \
  --diagnostics "$tmp/faults.log" "$root/config/station.xml" 2>"$tmp/faults.err" || { cat "$tmp/faults.err"; exit 1; }
"$link" --simulate --test-step --capture "$out/events-reset.pcap" --reset device --reset-after 16 --cycles 22 \
  --diagnostics "$tmp/events.log" "$out/station-events.xml" 2>"$tmp/events.err" || true
grep -q "capture .*events-reset.pcap: .* 0 dropped, 0 lost, 0 unsettled" "$tmp/events.err" || { cat "$tmp/events.err"; exit 1; }

# The replies' frames (1024 bytes each, after the 16-byte pcap record header
# and our 20-byte capture header) as seeds for the frame receivers, each after
# the harness's control byte naming the receiver of its exchange (0
# management, 1 data, 2 control) and leaving the frame's own CRC as it is.
corpus=$root/fuzz/corpus/receive_fuzz
rm -f "$corpus"/replay-*
python3 - "$corpus" "$out/faults.pcap" "$out/events-reset.pcap" <<'PY'
import os, struct, sys
corpus, files = sys.argv[1], sys.argv[2:]
seen = set()
for path in files:
    b = open(path, 'rb').read()
    off, n = 24, 0
    name = os.path.basename(path)[:-5]
    while off + 16 <= len(b):
        incl = struct.unpack_from('<I', b, off + 8)[0]
        rec = b[off + 16:off + 16 + incl]
        off += 16 + incl
        n += 1
        if rec[2] != 1:          # replies only
            continue
        frame = rec[20:]
        receiver = {1: 0, 2: 1, 0: 2}.get(rec[3], 1)  # capture exchange to the harness's receiver
        key = (receiver, frame[2], rec[4], rec[5])  # receiver, type, verdict, check: one seed each
        if key in seen:
            continue
        seen.add(key)
        open(os.path.join(corpus, 'replay-%s-%04d' % (name, n)), 'wb').write(bytes([receiver]) + frame)
PY
ls -l "$out"/*.pcap
