#!/usr/bin/env bash
# The commissioning page's cost (docs/web.md): vexa-link --web on the example
# station, the cycle period's p50 / p99 with no client against 20 browsers'
# worth (web_load.py: 20 event streams read as they come, 20 pollers of
# /api/status at the page's 4 Hz, one stream never read), in alternating runs;
# the page's bytes as served; its time to first draw in chromium
# (web_first_draw.js).
#
# Usage: bench/web_bench.sh [BUILD_DIR]
#   SECONDS_PER_RUN=S  length of each vexa-link run (default 10)
#   ROUNDS=N           runs of each kind, alternating (default 2)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/bin/vexa-link
seconds=${SECONDS_PER_RUN:-10}
rounds=${ROUNDS:-2}
[ -x "$bin" ] || { echo "bench/web_bench.sh: $bin is missing; build first" >&2; exit 1; }
scratch=$(mktemp -d /tmp/vexa-web-bench-XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT

# One run: vexa-link for $seconds with --web on a free port; $1 = clients.
# Prints "p50 p99" (ms) from its final status document.
run() {
  local clients=$1 err=$scratch/err.$RANDOM url="" load=""
  "$bin" --simulate --web 127.0.0.1:0 --seconds "$seconds" --status "$scratch/status.json" --diagnostics "$scratch/diag.log" \
    "$root/config/station.xml" 2>"$err" >/dev/null &
  local link=$!
  pids+=("$link")
  for _ in $(seq 100); do
    url=$(grep -o 'http://127.0.0.1:[0-9]*/' "$err" | head -1 || true)
    [ -n "$url" ] && break
    sleep 0.05
  done
  [ -n "$url" ] || { echo "web_bench: vexa-link did not serve:" >&2; cat "$err" >&2; exit 1; }
  if [ "$clients" -gt 0 ]; then
    python3 "$root/bench/web_load.py" "$url" --clients "$clients" &
    load=$!
    pids+=("$load")
  fi
  if [ "${2:-}" = page ]; then
    curl -s "$url" "${url}app.js" "${url}style.css" "${url}favicon.svg" | wc -c >"$scratch/bytes"
    NODE_PATH=$build/npm/web/node_modules node "$root/bench/web_first_draw.js" "$url" >"$scratch/draw"
  fi
  wait "$link" || true
  [ -n "$load" ] && { kill "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true; }
  python3 -c 'import json,sys; p=json.load(open(sys.argv[1]))["link"]["periodMs"]; print(p["p50"], p["p99"])' \
    "$scratch/status.json"
}

printf '%-28s %8s %8s\n' "run" "p50 ms" "p99 ms"
none=() many=()
for r in $(seq "$rounds"); do
  read -r a b < <(run 0 "$([ "$r" = 1 ] && echo page)")
  printf '%-28s %8s %8s\n' "no client ($r)" "$a" "$b"
  none+=("$b")
  read -r a b < <(run 20)
  printf '%-28s %8s %8s\n' "20 browsers ($r)" "$a" "$b"
  many+=("$b")
done
python3 - "${none[*]}" "${many[*]}" <<'PY'
import statistics, sys
none = [float(x) for x in sys.argv[1].split()]
many = [float(x) for x in sys.argv[2].split()]
a, b = statistics.median(none), statistics.median(many)
print(f"p99 median: no client {a:.3f} ms, 20 browsers {b:.3f} ms, change {100 * (b - a) / a:+.1f} % (aim: within 1 %)")
PY
echo "page bytes: $(cat "$scratch/bytes") (index.html, app.js, style.css, favicon.svg as served)"
echo "time to first draw (median of 5 loads): $(cat "$scratch/draw")"
