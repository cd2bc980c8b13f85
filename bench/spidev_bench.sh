#!/usr/bin/env bash
# The device path's figures, through the vexa-spidev stand-in:
#   - one 1024-byte full-duplex transfer: median and p99 (spidev_latency);
#   - vexa-link's cycle period p50 / p99 on the device path with the wire time
#     emulated at 1, 10 and 20 MHz, against its floor (the link's four 500 us
#     pauses plus the wire time of the cycle's transfers), and, as the
#     reference of the same run, the in-process simulator and the device path
#     without wire time;
#   - the same cycle timed by the engine's own clock (spidev_cycle), for the
#     tail beyond the link histogram's last bin.
# The link's percentiles are bin edges within 1.6 % of the period, never
# above the longest; the mean (run time / cycles) is given for every row.
# Usage: bench/spidev_bench.sh [BUILD_DIR]   (CYCLES=N to change the 2000; the
# 1 MHz row runs a tenth of them)
# Needs FUSE and root (the stand-in reaches the callers' buffers).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cycles=${CYCLES:-2000}
station=$root/config/station.xml
bin=$build/bin

tmp=$(mktemp -d /tmp/vexa-spidev-bench-XXXXXX)
mnt=$tmp/mnt
mkdir "$mnt"
pid=

stop_standin() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
  umount -l "$mnt" 2>/dev/null || true
}
trap 'stop_standin; rm -rf "$tmp"' EXIT

start_standin() {
  "$bin/vexa-spidev" --status-file "$tmp/status" "$@" "$mnt" "$station" 2>"$tmp/standin.err" &
  pid=$!
  for _ in $(seq 1000); do
    [ -f "$mnt/spidev0.0" ] && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "spidev_bench: the stand-in did not start: $(cat "$tmp/standin.err")" >&2
      pid=
      exit 1
    fi
    sleep 0.01
  done
  echo "spidev_bench: no device node after 10 s" >&2
  exit 1
}

# "N P50 P99 MAX FLOOR MEAN" from vexa-link's closing report (LINK row: cycles
# p50 p99 max min floor busy; "after N cycles in S s").
link_row() {
  local n=$1
  shift
  "$bin/vexa-link" --cycles "$n" --no-test-step --diagnostics /dev/null "$@" "$station" 2>"$tmp/link.err"
  awk '/ cycles in / {for (i = 1; i <= NF; i++) if ($i == "in") secs = $(i + 1)}
       /^LINK / {getline; n = $1; p50 = $2; p99 = $3; max = $4; floor = $6}
       END {printf "%s %s %s %s %s %.2f\n", n, p50, p99, max, floor, secs * 1000 / n}' "$tmp/link.err"
}

status_value() {
  awk -v k="$1" '$1 == k {print $2}' "$tmp/status"
}

# One line of the table: label, then link_row's fields, and the floor to use.
show() {
  awk -v label="$1" -v n="$2" -v p50="$3" -v p99="$4" -v max="$5" -v mean="$7" -v floor="$8" 'BEGIN {
    printf "%-24s %7s %7s %7s %7s %7s %9.2f %9.2f\n", label, n, p50, p99, mean, max, floor, mean / floor }'
}

start_standin
"$bin/spidev_latency" "$mnt/spidev0.0" 20000
stop_standin

echo
printf '%-24s %7s %7s %7s %7s %7s %9s %9s\n' "cycle period, ms" cycles p50 p99 mean max floor mean/floor
read -r n p50 p99 max floor mean <<<"$(link_row "$cycles" --simulate)"
show "in-process simulator" "$n" "$p50" "$p99" "$max" "$floor" "$mean" "$floor"

for hz in 0 1000000 10000000 20000000; do
  runs=$cycles
  if [ "$hz" -eq 0 ]; then
    start_standin
    label="device, no wire time"
    row=$(link_row "$runs" --device "$mnt/spidev0.0" --spi-speed 10000000)
  else
    [ "$hz" -lt 10000000 ] && runs=$((cycles / 10))
    start_standin --wire-time
    label="device, wire $((hz / 1000000)) MHz"
    row=$(link_row "$runs" --device "$mnt/spidev0.0" --spi-speed "$hz")
  fi
  stop_standin
  read -r n p50 p99 max pauses mean <<<"$row"
  # The pauses, and every message of the cycle on the wire.
  messages=$(status_value messages)
  fl=$(awk -v p="$pauses" -v m="$messages" -v n="$n" -v hz="$hz" \
    'BEGIN {printf "%.3f", hz ? p + m / n * 1024 * 8 * 1000 / hz : p}')
  show "$label" "$n" "$p50" "$p99" "$max" "$pauses" "$mean" "$fl"
done

# The same cycle timed by its own clock (the engine in spidev_cycle, every
# period kept): the exact tail beside the link histogram's.
echo
printf '%-24s %7s %7s %7s %7s %7s %9s %9s\n' "engine cycle, own clock" cycles p50 p99 mean max floor mean/floor
for hz in 1000000 10000000 20000000; do
  runs=$cycles
  [ "$hz" -lt 10000000 ] && runs=$((cycles / 10))
  start_standin --wire-time
  read -r n p50 p99 mean max <<<"$("$bin/spidev_cycle" "$mnt/spidev0.0" "$hz" "$runs" "$station" 2>&1 >/dev/null | tail -1)"
  stop_standin
  messages=$(status_value messages)
  fl=$(awk -v m="$messages" -v n="$n" -v hz="$hz" 'BEGIN {printf "%.3f", 2.0 + m / n * 1024 * 8 * 1000 / hz}')
  awk -v label="wire $((hz / 1000000)) MHz" -v n="$n" -v p50="$p50" -v p99="$p99" -v mean="$mean" -v max="$max" \
      -v floor="$fl" 'BEGIN {printf "%-24s %7s %7s %7s %7s %7s %9.2f %9.2f\n", label, n, p50, p99, mean, max,
      floor, mean / floor}'
done
