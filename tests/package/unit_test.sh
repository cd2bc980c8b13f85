#!/usr/bin/env bash
# The systemd unit vexa-link@.service read as systemd reads it:
# - its timers agree with vexa-link's own: a stalled cycle ends the program
#   (--stall-timeout, its line in the journal) before the watchdog can fire,
#   which is no sooner than half WatchdogSec after the last cycle; a link that
#   never comes up ends it (--down-exit, status 3, its line) before
#   TimeoutStartSec fails the start;
# - one configuration per instance: /etc/default/vexa-link, then
#   /etc/default/vexa-link-%i; a station file that is not there fails the
#   start (AssertPathExists=); an empty device is a usage error (status 2, the
#   program run with the unit's ExecStart expanded as systemd expands it),
#   which the unit does not restart; the default file's examples name no %i
#   (an environment file does not expand it) and tell the unit's options true;
# - the sandbox: the user vexa-link with CAP_SYS_NICE and CAP_IPC_LOCK only,
#   `systemd-analyze verify` clean in a root holding the program, and
#   `systemd-analyze security --offline` at most 3.0.
# A running systemd is not needed: where none runs (a container whose PID 1
# is not systemd) the checks are the unit's values, expanded here.
#
#   unit_test.sh SOURCE_DIR VEXA_LINK_PROGRAM
set -euo pipefail
source=$1 program=$2
unit=$source/packaging/vexa-link@.service
defaults=$source/packaging/default
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The value of a [Service] or [Unit] key (the last one given, as systemd
# takes it), and every value of a key that may be given more than once.
value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
values() { sed -n "s/^$1=//p" "$unit"; }
# A systemd time span in seconds: 45s, 5s, 500ms, 2min, or plain seconds.
seconds() {
  case $1 in
    *ms) awk -v v="${1%ms}" 'BEGIN { print v / 1000 }' ;;
    *min) awk -v v="${1%min}" 'BEGIN { print v * 60 }' ;;
    *s) echo "${1%s}" ;;
    *) echo "$1" ;;
  esac
}
exec_start=$(value ExecStart)
# An option's value on ExecStart (the unit's own; the settings' come later).
option() { awk -v o="$1" '{ for (i = 1; i < NF; i++) if ($i == o) { print $(i + 1); exit } }' <<<"$exec_start"; }
lt() { awk "BEGIN { exit !(($1) < ($2)) }"; }

# --- the timers ------------------------------------------------------------------
watchdog=$(seconds "$(value WatchdogSec)")
start_timeout=$(seconds "$(value TimeoutStartSec)")
stall=$(option --stall-timeout)
down_exit=$(option --down-exit)
[ -n "$stall" ] || fail "ExecStart gives no --stall-timeout"
[ -n "$down_exit" ] || fail "ExecStart gives no --down-exit"
# The last ping may come just before the stall, so the watchdog fires from
# half WatchdogSec after it; vexa-link's line comes at most --stall-timeout
# plus its 50 ms wait slice and one 10 ms snapshot period after it.
if [ -n "$stall" ]; then
  lt "$stall + 0.06" "$watchdog / 2" ||
    fail "--stall-timeout $stall is not below half WatchdogSec ($watchdog s): the watchdog kills the stalled program before its line"
fi
# The count of --down-exit starts with the run, after the station file is
# read and the device opened (at most 5 s): 10 s to spare.
if [ -n "$down_exit" ]; then
  lt "$down_exit + 10" "$start_timeout" ||
    fail "--down-exit $down_exit is not 10 s below TimeoutStartSec ($start_timeout s): the start timeout ends a link that never came up first"
fi
[ "$(value Type)" = notify ] || fail "Type=$(value Type)"
[ "$(value Restart)" = on-failure ] || fail "Restart=$(value Restart)"
[[ " $(value RestartPreventExitStatus) " == *" 2 "* ]] || fail "status 2 is restarted: RestartPreventExitStatus=$(value RestartPreventExitStatus)"

# --- one configuration per instance ------------------------------------------------
[ "$(values EnvironmentFile | tr '\n' ' ')" = "-/etc/default/vexa-link -/etc/default/vexa-link-%i " ] ||
  fail "EnvironmentFile= lines: $(values EnvironmentFile | tr '\n' ' ')"
[ "$(value AssertPathExists)" = /etc/vexa-fieldbus/%i.xml ] || fail "AssertPathExists=$(value AssertPathExists)"
grep -q '^Condition' "$unit" && fail "a Condition*= makes a mistyped instance a quiet success: $(grep '^Condition' "$unit")"
[[ "$exec_start" == *" /etc/vexa-fieldbus/%i.xml" ]] || fail "ExecStart does not end with the instance's station file"
# An environment file is read as it is: an example path with %i there would
# name a file called %i.
if grep -nE '^#?VEXA_LINK_[A-Z_]*=.*%i' "$defaults"; then
  fail "the default file's settings name %i, which an environment file does not expand"
fi
# The default file tells the unit's own options: the ones on ExecStart.
told=$(tr '\n' ' ' <"$defaults" | sed -n "s/.*Options added to the unit's own (\([^)]*\)).*/\1/p" | tr -d '#' | tr -s ' ')
own=$(sed -e 's/^[^ ]* --device ${VEXA_LINK_DEVICE} //' -e 's/ $VEXA_LINK_OPTIONS .*//' <<<"$exec_start")
[ "$told" = "$own" ] || fail "the default file says the unit's options are '$told'; ExecStart has '$own'"

# ExecStart as systemd expands it for vexa-link@station: ${VAR} one word (an
# empty one when the setting is empty), $VAR split at white space, %i the
# instance. Then an empty device: a usage error, status 2, one line.
expand() { # VEXA_LINK_DEVICE, VEXA_LINK_OPTIONS
  local w
  argv=()
  for w in $exec_start; do
    case $w in
      '${VEXA_LINK_DEVICE}') argv+=("$1") ;;
      '$VEXA_LINK_OPTIONS') argv+=($2) ;;
      *) argv+=("${w//%i/station}") ;;
    esac
  done
}
expand "" ""
[ "${argv[0]}" = /usr/bin/vexa-link ] || fail "ExecStart runs ${argv[0]}"
argv[0]=$program
status=0
"${argv[@]}" >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" = 2 ] || fail "an empty VEXA_LINK_DEVICE: exit status $status, not 2: $(cat "$scratch/err")"
grep -q -- '--device: expected a spidev device, not an empty name' "$scratch/err" ||
  fail "an empty VEXA_LINK_DEVICE: $(cat "$scratch/err")"
[ "$(wc -l <"$scratch/err")" = 1 ] || fail "an empty VEXA_LINK_DEVICE: more than one line: $(cat "$scratch/err")"

# --- the sandbox ---------------------------------------------------------------------
[ "$(value User)" = vexa-link ] || fail "User=$(value User)"
for key in AmbientCapabilities CapabilityBoundingSet; do
  [ "$(value $key | tr ' ' '\n' | sort | tr '\n' ' ')" = "CAP_IPC_LOCK CAP_SYS_NICE " ] || fail "$key=$(value $key)"
done
[[ " $(value After) " == *" time-sync.target "* ]] || fail "not After=time-sync.target: $(value After)"
# A root with the program where the unit says it is, the unit, an instance's
# station file and this machine's own units (the targets the unit names).
root=$scratch/root
mkdir -p "$root/usr/bin" "$root/usr/lib/systemd/system" "$root/etc/vexa-fieldbus"
cp -a /lib/systemd/system/. "$root/usr/lib/systemd/system/" 2>/dev/null || true
cp "$program" "$root/usr/bin/vexa-link"
cp "$unit" "$root/usr/lib/systemd/system/"
cp "$source/config/station.xml" "$root/etc/vexa-fieldbus/station.xml"
systemd-analyze verify --root="$root" --man=no vexa-link@station.service >"$scratch/verify" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$scratch/verify")"
[ -s "$scratch/verify" ] && fail "systemd-analyze verify says: $(cat "$scratch/verify")"
if systemd-analyze security --offline=yes --root="$root" --threshold=30 vexa-link@station.service >"$scratch/security" 2>&1; then
  :
else
  cat "$scratch/security"
  fail "systemd-analyze security: exposure over 3.0"
fi
score=$(grep -o 'Overall exposure level for vexa-link@station.service: [0-9.]* [A-Z]*' "$scratch/security" || true)
[ -n "$score" ] || fail "no exposure level in: $(tail -n 3 "$scratch/security")"

if [ -d /run/systemd/system ]; then
  manager="a running systemd: the values hold for it as read"
else
  manager="no running systemd here (PID 1 is $(ps -o comm= -p 1 2>/dev/null || echo unknown)): the unit's values checked as systemd expands them"
fi
[ "$failed" = 0 ] || exit 1
echo "service unit: stall ${stall} s < WatchdogSec/2 ${watchdog}/2 s, --down-exit ${down_exit} s < TimeoutStartSec ${start_timeout} s;" \
  "an empty device exits 2; ${score#Overall exposure level for }; $manager"
