#!/usr/bin/env bash
# vexa-link@.service under a real systemd: a Debian 12 root with systemd
# (debootstrap, cached), the vexa-link package installed in it by dpkg, booted
# with systemd-nspawn, the spidev stand-in (vexa-spidev, on this machine,
# bound into the container) as the device. Then, through the container's own
# systemctl and journal:
# - a mistyped instance (vexa-link@nrth) fails its start (AssertPathExists=);
# - an empty device fails with status 2 and is not restarted;
# - an instance on the stand-in starts (READY=1), runs as the user vexa-link;
# - the stand-in stopped (SIGSTOP): vexa-link's own stall line is in the
#   journal and the program exits with status 1, not killed by the watchdog.
# The container is given CAP_IPC_LOCK (systemd-nspawn keeps it from its
# containers by default), which the unit grants vexa-link for --lock-memory.
# Skipped (status 77), with the reason, where no container can be booted:
# not root, no systemd-nspawn or debootstrap, the root cannot be made, or
# systemd does not come up in it; or when VEXA_SYSTEMD_TEST=skip. The base
# root (about 2 minutes of debootstrap) is cached under $VEXA_SYSTEMD_CACHE,
# default $TMPDIR/vexa-systemd-check.
#
#   systemd_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
skip() { echo "systemd test: skipped: $*"; exit 77; }
fail() { echo "systemd test: $*"; [ -n "${leader:-}" ] && inside journalctl --no-pager -n 60 2>/dev/null; exit 1; }

[ "${VEXA_SYSTEMD_TEST:-}" != skip ] || skip "VEXA_SYSTEMD_TEST=skip"
[ "$(id -u)" = 0 ] || skip "needs root (debootstrap, systemd-nspawn)"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (Debian package systemd-container)"
command -v debootstrap >/dev/null || skip "no debootstrap"

# The base: minbase, systemd, and what vexa-link links, cached by the mirror
# and the list (the mirror is this machine's, from its apt sources).
suite=bookworm
include=systemd,systemd-sysv,dbus,libpugixml1v5,libmodbus5,libmosquitto1,libprotobuf-c1,libmicrohttpd12,procps
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\) bookworm .*/\2/p' | head -n 1 || true)
[ -n "$mirror" ] || mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '/^URIs:/ { print $2; exit }' || true)
[ -n "$mirror" ] || skip "no $suite mirror in this machine's apt sources"
cache=${VEXA_SYSTEMD_CACHE:-${TMPDIR:-/tmp}/vexa-systemd-check}
key=$(printf '%s\n' "$suite" "$include" "$mirror" | sha256sum | cut -c1-16)
base=$cache/base-$suite-$key.tar
mkdir -p "$cache"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexa-systemd.XXXXXX")
root=$scratch/root spi=$scratch/spi
nspawn= spidev= leader=
cleanup() {
  if [ -n "$nspawn" ]; then
    kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
  if [ -n "$spidev" ]; then
    kill -CONT "$spidev" 2>/dev/null || true
    kill -TERM "$spidev" 2>/dev/null || true
    wait "$spidev" 2>/dev/null || true
  fi
  if findmnt -rn -o TARGET | grep -q "^$scratch"; then
    echo "systemd test: left $scratch: something is still mounted below it"
  else
    rm -rf --one-file-system "$scratch"
  fi
}
trap cleanup EXIT

if [ ! -f "$base" ]; then
  timeout 600 debootstrap --variant=minbase --include="$include" "$suite" "$scratch/base" "$mirror" \
    >"$scratch/debootstrap.log" 2>&1 || { tail -n 5 "$scratch/debootstrap.log"; skip "debootstrap failed"; }
  tar -C "$scratch/base" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$scratch/base"
fi
mkdir -p "$root"
tar -C "$root" -xf "$base"

# The package, installed by dpkg in the root (postinst makes the user).
(cd "$build" && cpack -G DEB -B "$scratch/deb" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
cp "$scratch/deb"/vexa-link_*.deb "$root/tmp/vexa-link.deb"
chroot "$root" dpkg -i /tmp/vexa-link.deb >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i in the root"; }
cp "$source/config/station.xml" "$root/etc/vexa-fieldbus/station.xml"
cp "$source/config/station.xml" "$root/etc/vexa-fieldbus/empty.xml"
# Instance station: the stand-in, bound at /srv/spi; a file there, not a
# device node, on a mount ProtectSystem= makes read-only but for this.
echo 'VEXA_LINK_DEVICE=/srv/spi/spidev0.0' >"$root/etc/default/vexa-link-station"
mkdir -p "$root/etc/systemd/system/vexa-link@station.service.d"
printf '[Service]\nReadWritePaths=/srv/spi\n' >"$root/etc/systemd/system/vexa-link@station.service.d/stand-in.conf"
# Instance empty: the device set empty.
echo 'VEXA_LINK_DEVICE=' >"$root/etc/default/vexa-link-empty"

mkdir -p "$spi"
"$build/bin/vexa-spidev" --allow-other "$spi" "$source/config/station.xml" >"$scratch/spidev.log" 2>&1 &
spidev=$!
for _ in $(seq 100); do [ -e "$spi/spidev0.0" ] && break; sleep 0.1; done
[ -e "$spi/spidev0.0" ] || { cat "$scratch/spidev.log"; fail "the stand-in did not mount"; }

systemd-nspawn -D "$root" --boot --register=no --keep-unit --console=pipe --link-journal=no --capability=CAP_IPC_LOCK \
  --bind="$spi:/srv/spi" </dev/null >"$scratch/nspawn.log" 2>&1 &
nspawn=$!
inside() { nsenter -t "$leader" -a "$@"; }
state=
for _ in $(seq 300); do
  [ -n "$leader" ] || leader=$(pgrep -P "$nspawn" -x systemd || true)
  if [ -n "$leader" ]; then
    state=$(inside systemctl is-system-running 2>/dev/null || true)
    case $state in running | degraded) break ;; esac
  fi
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
case $state in
  running | degraded) ;;
  *) tail -n 5 "$scratch/nspawn.log"; leader=; skip "systemd did not come up in the container (state '${state:-none}')" ;;
esac
prop() { inside systemctl show -p "$2" --value "vexa-link@$1.service"; }
# Polls COMMAND (a condition) for at most S seconds.
within() {
  local s=$1
  shift
  for _ in $(seq $((s * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}

# A mistyped instance: the start fails, and says why.
if inside systemctl start vexa-link@nrth.service >"$scratch/nrth.log" 2>&1; then fail "vexa-link@nrth started"; fi
grep -q 'Assertion failed' "$scratch/nrth.log" || fail "vexa-link@nrth: $(cat "$scratch/nrth.log")"

# An empty device: status 2, failed for good.
inside systemctl start vexa-link@empty.service >/dev/null 2>&1 && fail "vexa-link@empty started"
failed_for_good() { [ "$(prop empty ActiveState)" = failed ]; }
within 10 failed_for_good || fail "vexa-link@empty: $(prop empty ActiveState)/$(prop empty SubState)"
[ "$(prop empty ExecMainStatus)" = 2 ] || fail "vexa-link@empty exited $(prop empty ExecMainStatus)"
[ "$(prop empty NRestarts)" = 0 ] || fail "vexa-link@empty was restarted"
inside journalctl -u vexa-link@empty -o cat --no-pager | grep -q -- '--device: expected a spidev device, not an empty name' ||
  fail "vexa-link@empty: no usage line in the journal"

# The stand-in: ready once the link is up, as the user vexa-link.
inside systemctl start vexa-link@station.service || fail "vexa-link@station did not start"
[ "$(prop station ActiveState)" = active ] || fail "vexa-link@station: $(prop station ActiveState)"
pid=$(prop station MainPID)
[ "$(inside ps -o user= -p "$pid")" = vexa-link ] || fail "vexa-link runs as $(inside ps -o user= -p "$pid")"
[[ "$(prop station StatusText)" == "link up;"* ]] || fail "STATUS=$(prop station StatusText)"

# The stand-in stopped: vexa-link's stall line, then its exit with status 1.
stopped_at=$(date +%s.%N)
kill -STOP "$spidev"
stalled() { inside journalctl -u vexa-link@station -o cat --no-pager | grep -q 'the link has stalled'; }
within 10 stalled || fail "no stall line within 10 s"
kill -CONT "$spidev"
exited() { inside journalctl -u vexa-link@station -o cat --no-pager | grep -qE 'Main process exited|Watchdog timeout'; }
within 10 exited || fail "vexa-link@station did not end"
journal=$(inside journalctl -u vexa-link@station -o short-unix --no-pager)
line_at=$(grep -m 1 'the link has stalled' <<<"$journal" | awk '{ print $1 }')
after=$(awk -v a="$stopped_at" -v b="$line_at" 'BEGIN { printf "%.2f", b - a }')
grep -q 'Watchdog timeout' <<<"$journal" && fail "the watchdog killed the stalled program: $journal"
grep -q 'Main process exited, code=exited, status=1/FAILURE' <<<"$journal" || fail "no exit with status 1: $journal"
restarted() { [ "$(prop station NRestarts)" -ge 1 ] && [ "$(prop station ActiveState)" = active ]; }
within 20 restarted || fail "vexa-link@station was not restarted: $(prop station ActiveState)"

echo "systemd test: systemd $(inside systemctl --version | sed -n '1s/systemd \([0-9]*\).*/\1/p') in a booted container:" \
  "vexa-link@nrth fails its start, an empty device exits 2 unrestarted, vexa-link@station ready as vexa-link," \
  "a stall ends it with its own line ${after} s after SIGSTOP and status 1 (no watchdog), restarted"
