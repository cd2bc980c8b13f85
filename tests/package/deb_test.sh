#!/usr/bin/env bash
# Builds the Debian packages from this build's install rules, checks them with
# lintian (no error; every warning one that docs/packaging.md explains) and
# what they declare, installs them with dpkg into an empty root, checks which
# file went into which package, and runs the installed programs: --version,
# and vexa-link on the installed example station for a short simulated run.
#
#   deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package test: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; exit 1; }
declare -A deb
for pkg in vexa-link vexa-fieldbus-tools libvexa-fieldbus-dev; do
  deb[$pkg]=$(echo "$scratch/out/${pkg}_"*.deb)
  [ -f "${deb[$pkg]}" ] || fail "no package $pkg made: $(ls "$scratch/out")"
done
[ "$(ls "$scratch/out"/*.deb | wc -l)" = 3 ] || fail "more packages than three: $(ls "$scratch/out")"

# lintian: no error, and no warning that docs/packaging.md does not explain.
lintian --no-cfg "${deb[@]}" >"$scratch/lintian.log" 2>&1 || true
if grep -q '^E: ' "$scratch/lintian.log"; then cat "$scratch/lintian.log"; fail "lintian reports errors"; fi
while read -r _ _ tag _; do
  grep -q -- "\`$tag\`" "$source/docs/packaging.md" ||
    { cat "$scratch/lintian.log"; fail "lintian warning $tag is not explained in docs/packaging.md"; }
done < <(grep '^W: ' "$scratch/lintian.log")

# What they declare: dependencies from what each links, nothing recommended.
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
version=$(field vexa-link Version)
for pkg in "${!deb[@]}"; do
  [ -z "$(field "$pkg" Recommends)" ] || fail "$pkg recommends $(field "$pkg" Recommends)"
  [ "$(field "$pkg" Version)" = "$version" ] || fail "$pkg is $(field "$pkg" Version), vexa-link $version"
  [[ "$(field "$pkg" Maintainer)" != *@localhost* ]] || fail "$pkg: maintainer at localhost"
done
check_depends() { # package, then +lib (must) or -lib (must not)
  local pkg=$1 depends
  depends=$(field "$pkg" Depends)
  shift
  for want in "$@"; do
    case $want in
      +*) [[ ", $depends," == *", ${want#+}"[\ ,]* ]] || fail "$pkg Depends lacks ${want#+}: $depends" ;;
      -*) [[ "$depends" != *"${want#-}"* ]] || fail "$pkg Depends has ${want#-}: $depends" ;;
    esac
  done
}
check_depends vexa-link +libpugixml1v5 +libmodbus5 +libstdc++6 -libfuse3
check_depends vexa-fieldbus-tools +libmodbus5 +libfuse3-3
check_depends libvexa-fieldbus-dev +libpugixml-dev
[[ "$(field vexa-link Suggests)" == *logrotate* ]] || fail "vexa-link does not suggest logrotate"
ctrl() { dpkg-deb --ctrl-tarfile "${deb[vexa-link]}" | tar -xO "./$1"; }
ctrl conffiles | grep -qx /etc/logrotate.d/vexa-link || fail "the logrotate snippet is not a conffile"
ctrl postinst | grep -q 'systemctl --system daemon-reload' || fail "postinst does not reload systemd"
ctrl prerm | grep -q "stop 'vexa-link@\*.service'" || fail "prerm does not stop the instances"
ctrl postrm | grep -q 'systemctl --system daemon-reload' || fail "postrm does not reload systemd"
dpkg-deb --fsys-tarfile "${deb[vexa-link]}" | tar -xO ./usr/share/doc/vexa-link/changelog.Debian.gz | zcat |
  sed -n 1p | grep -q "^vexa-fieldbus ($version) " || fail "changelog.Debian does not open with $version"

# An empty root for dpkg: only its own database. Dependencies are the host's
# (this is the same Debian), so they are not installed into it; nor does the
# root run systemd, so the maintainer scripts leave systemctl alone.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless -i "${deb[@]}" >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg could not install them"; }

# Which file is in which package.
owner() { dpkg --root="$root" -S "/$1" 2>/dev/null | sed 's/: .*//'; }
while read -r pkg f; do
  [ -n "$pkg" ] || continue
  [ -e "$root/$f" ] || fail "missing /$f"
  [ "$(owner "$f")" = "$pkg" ] || fail "/$f is in '$(owner "$f")', not $pkg"
done <<'EOF_SPLIT'
vexa-link             usr/bin/vexa-link
vexa-link             usr/lib/systemd/system/vexa-link@.service
vexa-link             etc/default/vexa-link
vexa-link             etc/logrotate.d/vexa-link
vexa-link             usr/share/vexa-fieldbus/station.xml
vexa-link             usr/share/vexa-fieldbus/full-station.xml
vexa-link             usr/share/vexa-fieldbus/traces/gb-2019-08-09.csv
vexa-link             usr/share/man/man1/vexa-link.1.gz
vexa-link             usr/share/man/man5/vexa-station.5.gz
vexa-link             usr/share/doc/vexa-link/copyright
vexa-link             usr/share/doc/vexa-link/changelog.Debian.gz
vexa-link             usr/share/doc/vexa-link/status-json.md
vexa-fieldbus-tools   usr/bin/regserver
vexa-fieldbus-tools   usr/bin/regpoller
vexa-fieldbus-tools   usr/bin/vexa-spidev
vexa-fieldbus-tools   usr/share/vexa-fieldbus/wireshark/vexa_link.lua
vexa-fieldbus-tools   usr/share/man/man1/regserver.1.gz
vexa-fieldbus-tools   usr/share/man/man1/regpoller.1.gz
vexa-fieldbus-tools   usr/share/man/man1/vexa-spidev.1.gz
vexa-fieldbus-tools   usr/share/doc/vexa-fieldbus-tools/copyright
vexa-fieldbus-tools   usr/share/doc/vexa-fieldbus-tools/changelog.Debian.gz
libvexa-fieldbus-dev  usr/lib/libvexa-transmit.a
libvexa-fieldbus-dev  usr/lib/libvexa-registry.a
libvexa-fieldbus-dev  usr/lib/libvexa-sim.a
libvexa-fieldbus-dev  usr/lib/libvexa-spi.a
libvexa-fieldbus-dev  usr/include/vexa/Transmit.h
libvexa-fieldbus-dev  usr/include/vexa/sim_coprocessor.h
libvexa-fieldbus-dev  usr/include/vexa/iec104_server.h
libvexa-fieldbus-dev  usr/lib/libvexa-iec104.a
libvexa-fieldbus-dev  usr/lib/cmake/vexa-fieldbus/vexa-fieldbus-config.cmake
libvexa-fieldbus-dev  usr/share/doc/libvexa-fieldbus-dev/copyright
EOF_SPLIT
# Nothing the install rules install is left out of the packages.
cmake --install "$build" --prefix "$scratch/plain/usr" >/dev/null
(cd "$scratch/plain" && find . -type f | sed 's|^\./||') | while read -r f; do
  [ -n "$(owner "$f")" ] || fail "/$f is installed but in no package"
done
# Every installed document a manual page names is there.
for page in "$root"/usr/share/man/man*/*.gz; do
  for doc in $(zcat "$page" | grep -o '/usr/share/doc/[a-z-]*/[a-z-]*\.md' | sort -u); do
    [ -f "$root$doc" ] || fail "$(basename "$page") refers to $doc, which no package installs"
  done
done

# The installed programs say which build they are, and vexa-link runs a station.
for prog in vexa-link regserver regpoller vexa-spidev; do
  out=$("$root/usr/bin/$prog" --version 2>&1) || fail "the installed $prog --version exited $?"
  [[ "$out" =~ ^$prog\ ${version%-*}\ \(commit\ ([0-9a-f]{12}(-dirty)?|unknown)\)$ ]] ||
    fail "the installed $prog --version printed '$out'"
done
if "$root/usr/bin/vexa-link" --simulate --cycles 50 --diagnostics /dev/null \
     "$root/usr/share/vexa-fieldbus/station.xml" >"$scratch/run.log" 2>&1; then
  :
else
  status=$?
  cat "$scratch/run.log"
  fail "the installed vexa-link exited $status"
fi
grep -Eq "cycles done after (50|5[1-9]) cycles" "$scratch/run.log" || { cat "$scratch/run.log"; fail "no summary of the 50 cycles"; }
echo "package test: $(cd "$scratch/out" && echo *.deb) lintian-clean, installed into an empty root, vexa-link ran 50 cycles"
