#!/usr/bin/env bash
# Builds the Debian package from this build's install rules, installs it with
# dpkg into an empty root, and runs the installed vexa-link on the installed
# example station for a short simulated run. Also checks what the package
# declares: its dependencies, the unit, the logrotate snippet, the manual pages.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; exit 1; }
deb=$(echo "$scratch"/out/vexa-fieldbus_*.deb)
[ -f "$deb" ] || { echo "no package made"; exit 1; }

fail() { echo "package test: $*"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libpugixml1v5 libmodbus5; do
  [[ $depends == *"$lib "* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/logrotate.d/vexa-link ||
  fail "the logrotate snippet is not a conffile"

# An empty root for dpkg: only its own database. Dependencies are the host's
# (this is the same Debian), so they are not installed into it.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-not-root -i "$deb" >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg could not install it"; }

for f in usr/bin/vexa-link usr/bin/regserver usr/bin/regpoller \
         usr/lib/libtransmit.a usr/lib/libsim.a usr/include/vexa/sim_coprocessor.h \
         usr/lib/cmake/vexa-fieldbus/vexa-fieldbus-config.cmake \
         usr/share/man/man1/vexa-link.1 usr/share/man/man1/regserver.1 usr/share/man/man1/regpoller.1 \
         usr/share/vexa-fieldbus/station.xml usr/lib/systemd/system/vexa-link@.service \
         etc/logrotate.d/vexa-link etc/default/vexa-link; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
unit=$root/usr/lib/systemd/system/vexa-link@.service
for line in Type=notify WatchdogSec= Restart=on-failure LimitRTPRIO= LimitMEMLOCK= '#CPUAffinity=' \
            'ExecStart=/usr/bin/vexa-link $VEXA_LINK_OPTIONS /etc/vexa-fieldbus/%i.xml'; do
  grep -q "^$line" "$unit" || fail "the unit has no '$line'"
done
# The installed programs say what they are, and vexa-link runs a station.
for prog in vexa-link regserver regpoller; do
  out=$("$root/usr/bin/$prog" --version 2>&1) || fail "the installed $prog --version exited $?"
  [[ "$out" =~ ^$prog\ [0-9]+\.[0-9]+\.[0-9]+\ \(commit\ [0-9a-f-]+|unknown\)$ ]] || fail "the installed $prog --version printed '$out'"
done
if "$root/usr/bin/vexa-link" --cycles 50 --diagnostics /dev/null \
     "$root/usr/share/vexa-fieldbus/station.xml" >"$scratch/run.log" 2>&1; then
  :
else
  status=$?
  cat "$scratch/run.log"
  fail "the installed vexa-link exited $status"
fi
grep -Eq "cycles done after (50|5[1-9]) cycles" "$scratch/run.log" || { cat "$scratch/run.log"; fail "no summary of the 50 cycles"; }
echo "package test: $(basename "$deb") installed into an empty root, vexa-link ran 50 cycles"
