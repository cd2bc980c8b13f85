#!/usr/bin/env bash
# `make bench`: runs the benchmarks behind the performance aims and prints one
# table of ratios, project ÷ reference, each pair measured in this run on this
# machine, with the reference's absolute figure beside it:
#   1. the data report of a full station (config/full-station.xml's 80 nodes)
#      to /dev/null, against the same report printed line by line with printf
#      (transmit_bench);
#   2. the engine's work per full-station cycle, pauses taken out, report to
#      /dev/null, against its budget of 100 us (transmit_bench);
#   3. vexa-link's cycle period p50 / p99 over a few seconds against its floor
#      (500 us per pause), report to a file, without and with --rt-priority
#      (which needs root or CAP_SYS_NICE; skipped otherwise);
#   5. regserver's FC3 read against a plain libmodbus receive-and-reply loop
#      (plain_modbus_server), its printout to /dev/null and to a file
#      (regserver_bench), in a network namespace of its own where unshare
#      allows;
#   6. the replay of a capture in process (full station, 3000 cycles taken
#      with vexa-link --capture), the engine's checks and unpacking with its
#      pauses skipped, per frame, against a plain read of the file
#      (replay_bench);
#   7. the Modbus gateway: requests/s of 125-register reads at 1, 8 and 32
#      masters against a plain libmodbus loop serving the same registers
#      (gateway_bench, as time per request); vexa-link's cycle period p99
#      with --rt-priority 50 and --status, 32 masters polling flat out,
#      against the same runs without the gateway (link_bench; without
#      --rt-priority, said in the row, where it is not permitted); a set
#      point written to every PCS of station.xml (one function 16 per CCU) to
#      every PCS's readback in the map, p50 / p99 in cycles of the map's
#      counter, against the interval between two pictures of the map in the
#      same run, and the same writes to the wire (the first cycle whose data
#      requests carry every PCS's new set point, read from a capture) against
#      the aim of 2 cycles (setpoint_bench, with --control); the same to
#      the wire from a Sparkplug B host application, one DCMD of a CCU's
#      four PCS at a time, vexa-link an edge node of mosquitto on loopback
#      (mqtt_setpoint_bench).
#   8. the control step per cycle for the full station (256 PCS, ffr and
#      fvr acting): the records read, the step, the outputs written back,
#      against its budget of 20 us (control_bench); end to end over the
#      simulated plant (control_response_bench): the response latency from a
#      frequency step's data reply to the first data request carrying the
#      response, read from a capture, against 1 + frequency_offset_difference
#      cycles and the grid codes' figures; dP against the formula and the
#      plant's power against the command; the period p99 with the functions
#      on against off.
#   9. the IEC 104 controlled station on the full station, from the tests'
#      own client (iec104_bench.py): a C_SE_NC_1 on the socket to its
#      ACT_TERM (the set point in the cycle's data request), p50 / p99 in
#      cycles, against 2 cycles; that ACT_TERM to the spontaneous M_ME_TF_1
#      of the changed readback on the socket, p50 / p99, against 2 cycles +
#      1 ms plus the cycle of the exchange; the cycle p99 with 4 clients
#      interrogating in a loop against none (<= 1.02).
# After the table, one figure without a reference: the cycles from a station
# set point written over Modbus to every PCS's readback (dispatch_bench.py,
# full-station.xml, needs pymodbus).
# Every row is a time ratio: below 1 the project is faster. The figures vary
# with the machine's load; the target column says what each aim asks.
# bench/README.md describes every row and keeps the figures of a run.
#
# Usage: bench/run.sh [BUILD_DIR]
#   SECONDS_PER_RUN=S  length of each vexa-link run (default 3)
#   REQUESTS=N         regserver reads per round (default 20000)
#   BENCH_DIR=DIR      where the report files go while a run lasts (default /tmp)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/bin
seconds=${SECONDS_PER_RUN:-3}
requests=${REQUESTS:-20000}
scratch=$(mktemp -d "${BENCH_DIR:-/tmp}/vexa-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

for p in transmit_bench vexa-link; do
  [ -x "$bin/$p" ] || { echo "bench/run.sh: $bin/$p is missing; build first (make bench does)" >&2; exit 1; }
done

rows=$scratch/rows # "aim|measure|project|reference|reference name|unit|target"
: >"$rows"

# --- aims 1 and 2: transmit_bench, medians of five repetitions -------------------
echo "transmit_bench ..." >&2
"$bin/transmit_bench" --benchmark_filter='BM_DataReport$|BM_DataReportPrintf$|BM_WholeCycle$' \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json \
  --benchmark_min_time=0.2 >"$scratch/transmit.json" 2>/dev/null
python3 - "$scratch/transmit.json" >>"$rows" <<'EOF'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = {r["run_name"]: r["real_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3}[r["time_unit"]]
       for r in runs if r.get("aggregate_name") == "median"}
print("1|data report, full station, to /dev/null|%.1f|%.1f|printf per line|us|<= 0.100" %
      (med["BM_DataReport"], med["BM_DataReportPrintf"]))
print("2|engine work per cycle, full station, to /dev/null|%.1f|100|budget|us|<= 1.000" % med["BM_WholeCycle"])
EOF

# --- aim 8: the control step per cycle, median of five repetitions ----------------
if [ -x "$bin/control_bench" ]; then
  echo "control_bench ..." >&2
  "$bin/control_bench" --benchmark_filter='BM_ControlCycle$|BM_ControlAccuracy' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json --benchmark_min_time=0.2 \
    >"$scratch/control.json" 2>/dev/null
  python3 - "$scratch/control.json" >>"$rows" <<'EOF'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = {r["run_name"]: r["real_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3}[r["time_unit"]]
       for r in runs if r.get("aggregate_name") == "median"}
print("8|control step per cycle, full station, 256 PCS|%.2f|20|budget|us|<= 1.000" % med["BM_ControlCycle"])
acc = [r for r in runs if r.get("aggregate_name") == "max" and r["run_name"].startswith("BM_ControlAccuracy")]
acc = acc or [r for r in runs if r.get("aggregate_name") == "median" and r["run_name"].startswith("BM_ControlAccuracy")]
if acc:
    err = max(acc[0].get("max_error_response_kW", 0), acc[0].get("max_error_packed_kW", 0))
    print("8|dP against the formula, 20 points, max error + 1 kW|%.2f|1|one set-point step|kW|<= 2.000" % (err + 1))
EOF
fi
if [ -x "$bin/control_response_bench" ]; then
  echo "control_response_bench ..." >&2
  "$bin/control_response_bench" "$bin/vexa-link" "$root/config/station.xml" 20 3 3000 >"$scratch/response.txt" 2>/dev/null
  python3 - "$scratch/response.txt" >>"$rows" <<'EOF'
import re, sys
t = open(sys.argv[1]).read()
m = re.search(r"p50 (\d+) cycles, p99 (\d+) cycles \(aim (\d+)\); p50 ([\d.]+) ms, p99 ([\d.]+) ms", t)
if m:
    p50, p99, aim, ms50, ms99 = m.groups()
    print("8|response latency p50, 0.1 Hz steps, from a capture|%s|%s|1 + debounce|cyc|<= 1.000" % (p50, aim))
    print("8|response latency p99, 0.1 Hz steps, from a capture|%s|%s|1 + debounce|cyc|<= 1.000" % (p99, aim))
    print("8|response latency p99 against GB DC first response|%s|500|0.5 s|ms|<= 1.000" % ms99)
    print("8|response latency p99 against GB DC full delivery|%s|1000|1 s|ms|<= 1.000" % ms99)
    print("8|response latency p99 against EU FCR full activation|%s|30000|30 s|ms|<= 1.000" % ms99)
a = re.search(r"accuracy: dP ([\d.-]+) kW against ([\d.-]+) kW; plant P ([\d.-]+) kW against commanded ([\d.-]+) kW, rated ([\d.]+) kW", t)
if a:
    dp, formula, plant, cmd, rated = map(float, a.groups())
    # The error (absolute) plus one set-point step (1 kW) against that step; the plant's plus 1 % of rated against 1 %.
    print("8|dP against the formula at 49.9 Hz, error + 1 kW|%.0f|1|one set-point step|kW|<= 2.000" % (abs(dp - formula) + 1))
    print("8|plant P against commanded, error + 1 %% of rated|%.1f|%.1f|1 %% of rated|kW|<= 2.000" % (abs(plant - cmd) + rated / 100, rated / 100))
c = re.search(r"cost: period p99 on ([\d.]+) ms, off ([\d.]+) ms, ratio ([\d.]+)", t)
if c:
    on, off, ratio = map(float, c.groups())
    print("8|period p99, functions on against off, station.xml|%.3f|%.3f|functions off, same run|ms|<= 1.020" % (off * ratio, off))
EOF
fi

# --- aim 3: vexa-link's period, report to a file -------------------------------
# "P50 P99 FLOOR" in ms from the LINK row of vexa-link's closing report.
link_run() {
  local station=$1
  shift
  local err=$scratch/link.err
  if ! "$bin/vexa-link" --simulate --seconds "$seconds" --diagnostics "$scratch/report.log" "$@" "$root/config/$station" \
    >/dev/null 2>"$err"; then
    rm -f "$scratch/report.log"
    return 1
  fi
  rm -f "$scratch/report.log"
  awk '/^LINK / {getline; print $2, $3, $6}' "$err"
}

link_rows() {
  local label=$1 station=$2 p50_target=$3 p99_target=$4
  shift 4
  echo "vexa-link $station $* ..." >&2
  local p50 p99 floor
  if read -r p50 p99 floor < <(link_run "$station" "$@") && [ -n "${floor:-}" ]; then
    [ -n "$p50_target" ] && echo "3|period p50, $label|$p50|$floor|floor|ms|<= $p50_target" >>"$rows"
    echo "3|period p99, $label|$p99|$floor|floor|ms|<= $p99_target" >>"$rows"
  else
    local why
    why=$(grep -m1 'vexa-link:' "$scratch/link.err" 2>/dev/null || true)
    [ -n "$p50_target" ] && echo "3|period p50, $label|-|-|skipped: ${why:-no figure}|ms|<= $p50_target" >>"$rows"
    echo "3|period p99, $label|-|-|skipped: ${why:-no figure}|ms|<= $p99_target" >>"$rows"
  fi
}

link_rows "station.xml, no RT" station.xml 1.05 1.25
link_rows "full-station.xml, no RT" full-station.xml 1.10 1.25
link_rows "station.xml, --rt-priority 50" station.xml "" 1.10 --rt-priority 50
link_rows "full-station.xml, --rt-priority 50" full-station.xml "" 1.10 --rt-priority 50

# --- aim 5: regserver ------------------------------------------------------------------
if [ -x "$bin/regserver_bench" ] && [ -x "$bin/regserver" ] && [ -x "$bin/plain_modbus_server" ]; then
  echo "regserver_bench ..." >&2
  out=$scratch/regserver.txt
  # Port 1502 is fixed: a namespace of its own keeps it off anyone else's.
  if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$bin/regserver_bench" "$bin/regserver" \
      "$bin/plain_modbus_server" "$requests" >"$out" || true
  else
    "$bin/regserver_bench" "$bin/regserver" "$bin/plain_modbus_server" "$requests" >"$out" || true
  fi
  # "FC3 read, N register(s), stdout to SINK   P us   R us   ratio ..."
  awk '/^FC3 read/ {
         n = 0
         for (i = 2; i <= NF; i++) if ($i == "us" && n < 2) v[++n] = $(i - 1)
         name = $0; sub(/ +[0-9.]+ us.*/, "", name)
         if (n == 2) printf "5|regserver %s|%s|%s|libmodbus loop|us|<= 1.111\n", name, v[1], v[2] }' "$out" >>"$rows"
fi

# --- aim 6: the replay against a plain read of its file ------------------------------
if [ -x "$bin/replay_bench" ]; then
  echo "replay_bench ..." >&2
  "$bin/vexa-link" --simulate --capture "$scratch/replay.pcap" --cycles 3000 --diagnostics "$scratch/replay.log" \
    "$root/config/full-station.xml" >/dev/null 2>"$scratch/replay.err" || true
  # "replay N frames: replayed R frames/s (P us), plain read F frames/s (Q us), ratio X"
  "$bin/replay_bench" "$root/config/full-station.xml" "$scratch/replay.pcap" 10 2>&1 |
    sed -n 's/^replay \([0-9]*\) frames: replayed \([0-9]*\) frames\/s (\([0-9.]*\) us), plain read \([0-9]*\) frames\/s (\([0-9.]*\) us).*/6|replay in process, \2 frames\/s, per frame|\3|\5|plain read, \4 frames\/s|us|<= 40/p' >>"$rows"
fi

# --- aim 7: the Modbus gateway ----------------------------------------------------------
if [ -x "$bin/gateway_bench" ]; then
  echo "gateway_bench requests ..." >&2
  # "gateway_bench: requests/s N masters: plain R gateway G" on standard error
  "$bin/gateway_bench" 1 requests 2>&1 >/dev/null |
    awk '/^gateway_bench: requests\/s / && $6 > 0 && $8 > 0 {
           printf "7|gateway FC4 125 registers, %d master%s, per request|%.2f|%.2f|libmodbus loop, %d/s|us|<= 1.000\n",
                  $3, $3 == 1 ? "" : "s", 1e6 / $8, 1e6 / $6, $6 }' >>"$rows"
fi
if [ -x "$bin/link_bench" ]; then
  echo "link_bench --clients 32 ..." >&2
  out=$scratch/link_bench.txt
  rt=(--rt-priority 50)
  label="--rt-priority 50"
  if ! "$bin/link_bench" --clients 32 --no-capture "$bin/vexa-link" "$root/config/station.xml" "$seconds" 5 \
    "${rt[@]}" --status "$scratch/status.json" >"$out" 2>"$scratch/link_bench.err"; then
    why=$(grep -m1 -o 'vexa-link: --rt-priority.*' "$scratch/link_bench.err" || true)
    rt=()
    label="no RT: ${why:-rt priority refused}"
    "$bin/link_bench" --clients 32 --no-capture "$bin/vexa-link" "$root/config/station.xml" "$seconds" 5 \
      --status "$scratch/status.json" >"$out" 2>/dev/null || true
  fi
  # "  plain   P" then "  --modbus, 32 clients polling   G   x R   (Q requests/s)"
  awk -v label="$label" '$1 == "plain" { p = $2 }
       $1 == "--modbus," && p > 0 { printf "7|period p99, station.xml, 32 masters, %s|%s|%s|no gateway|ms|<= 1.050\n", label, $5, p }' \
    "$out" >>"$rows"
fi
if [ -x "$bin/setpoint_bench" ]; then
  echo "setpoint_bench ..." >&2
  # "set point to readback, N writes, C CCUs: p50 A cycles, p99 B cycles, ...; picture every I cycles; ..."
  "$bin/setpoint_bench" "$bin/vexa-link" "$root/config/station.xml" 50 2>/dev/null |
    sed -n 's/^set point to readback, \([0-9]*\) writes, \([0-9]*\) CCUs: p50 \([0-9]*\) cycles, p99 \([0-9]*\) cycles.*picture every \([0-9.]*\) cycles.*/7|set point to readback, p50, \2 FC16, \1 writes|\3|\5|picture interval|cyc|<= 1.100\n7|set point to readback, p99, \2 FC16, \1 writes|\4|\5|picture interval|cyc|<= 1.100/p
      s/^set point to the wire, \([0-9]*\) writes, \([0-9]*\) CCUs: p50 \([0-9]*\) cycles, p99 \([0-9]*\) cycles.*/7|set point to the wire, p50, \2 FC16, \1 writes|\3|2|the aim, 2 cycles|cyc|<= 1.000\n7|set point to the wire, p99, \2 FC16, \1 writes|\4|2|the aim, 2 cycles|cyc|<= 1.000/p' >>"$rows"
fi
if [ -x "$bin/mqtt_setpoint_bench" ] && command -v mosquitto >/dev/null; then
  echo "mqtt_setpoint_bench ..." >&2
  # "set point to the wire over Sparkplug, N writes, 1 DCMD of 4 PCS each, C CCUs in turn: p50 A cycles, p99 B cycles, ..."
  "$bin/mqtt_setpoint_bench" "$bin/vexa-link" "$root/config/station.xml" 100 2>/dev/null |
    sed -n 's/^set point to the wire over Sparkplug, \([0-9]*\) writes, .*: p50 \([0-9]*\) cycles, p99 \([0-9]*\) cycles.*/7|set point to the wire, p50, Sparkplug DCMD, \1 writes|\2|2|the aim, 2 cycles|cyc|<= 1.000\n7|set point to the wire, p99, Sparkplug DCMD, \1 writes|\3|2|the aim, 2 cycles|cyc|<= 1.000/p' >>"$rows"
fi
if [ -x "$bin/ems_bench" ]; then
  echo "ems_bench ..." >&2
  # "ems_bench: flood: refused R of N, lapses L, ..." and "ems_bench: storm: failed F of N, ..."
  "$bin/ems_bench" "$bin/vexa-link" "$root/config/station.xml" 2>/dev/null |
    sed -n 's/^ems_bench: flood: refused \([0-9]*\) of \([0-9]*\), lapses \([0-9]*\),.*/7|EMS FC16 at 10 Hz refused, 8 flooding writers|\1|\2|EMS writes|n|<= 0.000\n7|EMS watchdog lapses, 8 flooding writers|\3|\2|EMS writes|n|<= 0.000/p
           s/^ems_bench: storm: failed \([0-9]*\) of \([0-9]*\),.*/7|EMS reads at 10 Hz failed, 16 pollers + storm|\1|\2|EMS reads|n|<= 0.000/p' >>"$rows"
fi
# --- figure: a station set point to every PCS's readback, in cycles ---------------------
dispatch_line=
if /usr/bin/python3 -c 'import pymodbus' 2>/dev/null; then
  echo "dispatch_bench ..." >&2
  dispatch_line=$(/usr/bin/python3 "$root/bench/dispatch_bench.py" "$bin/vexa-link" "$root/config/full-station.xml" 10 \
    2>/dev/null || echo "dispatch_bench failed")
fi

# --- aim 9: the IEC 104 controlled station (full station, the tests' own client) --------
iec104_line=
if [ -x "$bin/iec104-map" ]; then
  echo "iec104_bench ..." >&2
  out=$scratch/iec104_bench.txt
  if /usr/bin/python3 "$root/bench/iec104_bench.py" "$bin/vexa-link" "$root/config/full-station.xml" 50 "$seconds" \
    >"$out" 2>/dev/null; then
    sed -n 's/^command \([0-9]*\) rounds: p50 \([0-9.]*\) cycles, p99 \([0-9.]*\) cycles.*/9|IEC 104 C_SE_NC_1 to ACT_TERM (set point sent), p50|\2|2|aim 2 cycles|cyc|<= 1.000\n9|IEC 104 C_SE_NC_1 to ACT_TERM (set point sent), p99|\3|2|aim 2 cycles|cyc|<= 1.000/p' "$out" >>"$rows"
    sed -n 's/^spont \([0-9]*\) rounds: p50 \([0-9.]*\) ms, p99 \([0-9.]*\) ms, aim \([0-9.]*\) ms.*/9|IEC 104 spontaneous after the change, p50|\2|\4|3 cycles + 1 ms|ms|<= 1.000\n9|IEC 104 spontaneous after the change, p99|\3|\4|3 cycles + 1 ms|ms|<= 1.000/p' "$out" >>"$rows"
    sed -n 's/^cost p99 with 4 interrogating clients \([0-9.]*\) ms, without \([0-9.]*\) ms.*/9|cycle p99, 4 IEC 104 clients interrogating|\1|\2|no client|ms|<= 1.020/p' "$out" >>"$rows"
    iec104_line=$(sed -n 's/^interro \(.*\)/IEC 104 station interrogation of the full station, \1/p' "$out")
  else
    echo "9|IEC 104 bench|-|-|skipped: iec104_bench failed|-|-" >>"$rows"
  fi
fi

# --- the table --------------------------------------------------------------------------
echo
printf '%-3s  %-52s  %10s  %-28s  %7s  %-9s\n' aim measure project "reference" ratio target
awk -F'|' '{
  if ($3 == "-") {
    printf "%-3s  %-52s  %10s  %-28s  %7s  %-9s\n", $1, $2, "-", $5, "-", $7
    next
  }
  ratio = $3 / $4
  split($7, t, " ")
  ok = (t[1] == "<=" && ratio <= t[2] + 0) ? "met" : "NOT MET"
  printf "%-3s  %-52s  %7s %-2s  %-28s  %7.3f  %-9s %s\n", $1, $2, $3, $6, $5 " " $4 " " $6, ratio, $7, ok
}' "$rows"
echo
echo "ratio: project ÷ reference, times (aim 5: <= 1.111 is at least 0.9x the reference's reads per second)"
[ -n "$dispatch_line" ] && echo "figure: $dispatch_line"
[ -n "$iec104_line" ] && echo "figure: $iec104_line"
echo "machine: $(nproc) cores, $(uname -r); $(date -u '+%Y-%m-%d %H:%M UTC')"
