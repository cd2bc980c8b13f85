#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/, clang with ASan + UBSan) into
# build-fuzz/ and runs each for a bounded time: FUZZ_SECONDS each (default 60),
# FUZZ_TARGETS to pick some (default all four). Each run starts from the seed
# corpus in fuzz/corpus/<target>/ (read only) and keeps what it found new in
# build-fuzz/corpus/<target>/; a crashing input goes to build-fuzz/findings/.
#
# One line per target with its executions; exit status 1 when any target
# found something (or could not be built or run), 0 otherwise.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
targets=(${FUZZ_TARGETS:-receive_fuzz station_fuzz cycle_fuzz iec104_fuzz})
build=build-fuzz

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is missing (Debian packages clang and libclang-rt-14-dev; scripts/install-deps.sh fuzz installs them)"
  exit 1
fi
mkdir -p "$build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 || {
    tail -20 "$build/configure.log"; echo "fuzz: the harnesses could not be configured ($build/configure.log)"; exit 1; }
fi
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || {
  grep -E 'error|Error' "$build/build.log" | head -20; echo "fuzz: the harnesses did not build ($build/build.log)"; exit 1; }

# Per target: the extra libFuzzer options it needs.
#   station_fuzz: the reader prints one line per refused file on stderr
#   (closed for the target, libFuzzer keeps its own); every accepted file's
#   records stay for the life of the process, so the RSS limit is higher.
#   cycle_fuzz: an input is a few whole cycles of 1 KB replies.
options() {
  case $1 in
    station_fuzz) echo "-close_fd_mask=2 -rss_limit_mb=6144 -max_len=8192" ;;
    cycle_fuzz) echo "-max_len=20000" ;;
    *) echo "-max_len=1025" ;;
  esac
}

failed=0
mkdir -p "$build/findings"
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  log="$build/$t.log"
  # shellcheck disable=SC2046
  "$build/$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
    $(options "$t") "$build/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  execs=$(awk '/stat::number_of_executed_units:/ { print $2 }' "$log")
  if [ "$rc" -eq 0 ]; then
    echo "fuzz: $t: ${execs:-?} executions in $seconds s, no finding"
  else
    failed=1
    echo "fuzz: $t: FINDING after ${execs:-?} executions (status $rc), log $log:"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written|cycle_fuzz:|station_fuzz:' "$log" | head -20
  fi
done
exit "$failed"
