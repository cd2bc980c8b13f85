#!/usr/bin/env bash
# Builds the Debian packages from this build's install rules, checks them with
# lintian (no error; every warning one that docs/packaging.md explains; no
# hardening tag: fortify, bindnow, PIE, stack protector) and what they
# declare (a synopsis each, the Depends docs/packaging.md lists), installs
# them with dpkg into an empty root (postinst makes the user vexa-link there),
# checks which file went into which package and that the -dbgsym packages
# hold the programs' debugging information, runs the installed programs
# (--version, and vexa-link on the installed example station for a short
# simulated run), and purges vexa-link: its logs and its instances' wants
# links go with it.
#
#   deb_test.sh BUILD_DIR SOURCE_DIR [hardened|unhardened]
# (unhardened: a debug or sanitizer build, made without the hardening flags,
# whose packages are checked for everything else)
set -euo pipefail
build=$1 source=$2 hardening=${3:-hardened}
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
for pkg in vexa-link-dbgsym vexa-fieldbus-tools-dbgsym; do
  deb[$pkg]=$(echo "$scratch/out/${pkg}_"*.ddeb)
  [ -f "${deb[$pkg]}" ] || fail "no package $pkg made: $(ls "$scratch/out")"
done
[ "$(ls "$scratch/out"/*.deb "$scratch/out"/*.ddeb | wc -l)" = 5 ] || fail "more packages than five: $(ls "$scratch/out")"

# lintian: no error, and no warning that docs/packaging.md does not explain;
# among its informational tags, no hardening-* (dpkg-buildflags' hardening).
lintian --no-cfg --display-info "${deb[@]}" >"$scratch/lintian.log" 2>&1 || true
if grep -q '^E: ' "$scratch/lintian.log"; then cat "$scratch/lintian.log"; fail "lintian reports errors"; fi
while read -r _ _ tag _; do
  grep -q -- "\`$tag\`" "$source/docs/packaging.md" ||
    { cat "$scratch/lintian.log"; fail "lintian warning $tag is not explained in docs/packaging.md"; }
done < <(grep '^W: ' "$scratch/lintian.log")
# The hardening as the programs carry it: fortified calls, immediate binding, PIE.
hardened="not checked, an $hardening build"
[ "$hardening" = hardened ] && hardened="no lintian hardening tag, bindnow and PIE,"
[ "$hardening" = hardened ] && if grep -E '^[EWI]: [^ ]+ hardening-' "$scratch/lintian.log"; then fail "lintian's hardening tags above"; fi
[ "$hardening" = hardened ] && while read -r pkg prog; do
  dpkg-deb -x "${deb[$pkg]}" "$scratch/x-$pkg"
  bin=$scratch/x-$pkg/usr/bin/$prog
  dynamic=$(readelf -d "$bin") header=$(readelf -h "$bin") symbols=$(readelf --dyn-syms -W "$bin")
  grep -q 'BIND_NOW' <<<"$dynamic" || fail "$prog: no bindnow"
  grep -q 'DYN (Position-Independent Executable' <<<"$header" || fail "$prog: not PIE"
  grep -q '__[a-z_]*_chk' <<<"$symbols" || fail "$prog: no fortified (_chk) calls"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$prog: no stack protector"
  hardened+=" $prog $(grep -c '__[a-z_]*_chk' <<<"$symbols") fortified calls,"
done <<'EOF_PROGS'
vexa-link            vexa-link
vexa-link            vexa-linkctl
vexa-fieldbus-tools  vexa-spidev
EOF_PROGS

# What they declare: dependencies from what each links, nothing recommended,
# a synopsis of its own each.
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
version=$(field vexa-link Version)
synopses=$(for pkg in "${!deb[@]}"; do field "$pkg" Description | sed -n 1p; done)
[ "$(sort -u <<<"$synopses" | wc -l)" = 5 ] || fail "packages share a synopsis: $synopses"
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
check_depends vexa-link +libpugixml1v5 +libmodbus5 +libstdc++6 -libfuse3 "+systemd | systemd-standalone-sysusers"
check_depends vexa-link-dbgsym "+vexa-link (= $version)"
# docs/packaging.md lists every package the three depend on, as built.
for pkg in vexa-link vexa-fieldbus-tools libvexa-fieldbus-dev; do
  for dep in $(field "$pkg" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/ //g'); do
    # A sanitized build's runtimes (the asan preset) are the build's, not the package's.
    case "$dep" in libasan* | libubsan* | libtsan*) continue ;; esac
    grep -q -- "\`$dep\`" "$source/docs/packaging.md" || fail "$pkg depends on $dep, which docs/packaging.md does not list"
  done
done
check_depends vexa-fieldbus-tools +libmodbus5 +libfuse3-3
check_depends libvexa-fieldbus-dev +libpugixml-dev
[[ "$(field vexa-link Suggests)" == *logrotate* ]] || fail "vexa-link does not suggest logrotate"
ctrl() { dpkg-deb --ctrl-tarfile "${deb[vexa-link]}" | tar -xO "./$1"; }
ctrl conffiles | grep -qx /etc/logrotate.d/vexa-link || fail "the logrotate snippet is not a conffile"
ctrl postinst | grep -q 'systemctl --system daemon-reload' || fail "postinst does not reload systemd"
ctrl postinst | grep -q 'systemd-sysusers' || fail "postinst does not make the user"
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
vexa-link             usr/bin/vexa-linkctl
vexa-link             usr/share/man/man1/vexa-linkctl.1.gz
vexa-link             usr/lib/systemd/system/vexa-link@.service
vexa-link             usr/lib/sysusers.d/vexa-link.conf
vexa-link             usr/lib/udev/rules.d/60-vexa-link.rules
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
# Every installed document a manual page names is there: by its path, or a
# name (docs/NAME.md as in the source tree) that is some package's document.
for page in "$root"/usr/share/man/man*/*.gz; do
  for doc in $(zcat "$page" | grep -oE '[A-Za-z0-9_./-]*[A-Za-z0-9_-]\.md' | sort -u); do
    case $doc in
      /*) [ -f "$root$doc" ] || fail "$(basename "$page") refers to $doc, which no package installs" ;;
      *) compgen -G "$root/usr/share/doc/*/${doc#docs/}" >/dev/null ||
           fail "$(basename "$page") refers to $doc, which no package installs" ;;
    esac
  done
done
# postinst made the system user and group the unit runs as (systemd-sysusers
# in the root dpkg installed into).
grep -q '^vexa-link:x:[0-9]*:[0-9]*:VEXA station link:/nonexistent:' "$root/etc/passwd" ||
  fail "no user vexa-link in the root: $(cat "$root/etc/passwd" 2>&1)"
grep -q '^vexa-link:x:' "$root/etc/group" || fail "no group vexa-link in the root"
# The -dbgsym packages: the debugging information of each program, under its
# build id, which gdb finds.
for prog in vexa-link vexa-linkctl vexa-spidev regserver regpoller; do
  id=$(readelf -n "$root/usr/bin/$prog" | sed -n 's/.*Build ID: //p')
  debug=usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -n "$id" ] && [ -f "$root/$debug" ] || fail "$prog: no /$debug"
  sections=$(readelf -S "$root/$debug")
  grep -q '\.debug_info' <<<"$sections" || fail "$prog: /$debug holds no .debug_info"
done

# The installed programs say which build they are, and vexa-link runs a station.
for prog in vexa-link vexa-linkctl regserver regpoller vexa-spidev; do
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

# The installed unit's exposure (tests/package/unit_test.sh checks the rest).
systemd-analyze security --offline=yes --threshold=30 "$root/usr/lib/systemd/system/vexa-link@.service" \
  >"$scratch/security.log" 2>&1 || { cat "$scratch/security.log"; fail "the unit's exposure is over 3.0"; }
score=$(sed -n 's/.*Overall exposure level for [^:]*: //p' "$scratch/security.log")

# A purge takes the logs and the instances' wants links, nothing else.
mkdir -p "$root/var/log/vexa-fieldbus" "$root/etc/systemd/system/multi-user.target.wants"
echo event >"$root/var/log/vexa-fieldbus/north.events.log"
ln -s /usr/lib/systemd/system/vexa-link@.service "$root/etc/systemd/system/multi-user.target.wants/vexa-link@north.service"
ln -s /usr/lib/systemd/system/other.service "$root/etc/systemd/system/multi-user.target.wants/other.service"
dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless --purge vexa-link-dbgsym vexa-link \
  >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log"; fail "dpkg could not purge vexa-link"; }
[ ! -e "$root/var/log/vexa-fieldbus" ] || fail "the purge left /var/log/vexa-fieldbus"
[ ! -L "$root/etc/systemd/system/multi-user.target.wants/vexa-link@north.service" ] || fail "the purge left the wants link"
[ -L "$root/etc/systemd/system/multi-user.target.wants/other.service" ] || fail "the purge took another unit's link"
[ ! -e "$root/etc/default/vexa-link" ] || fail "the purge left /etc/default/vexa-link"
echo "package test: $(cd "$scratch/out" && echo *.deb *.ddeb) lintian-clean; hardening: ${hardened%,};" \
  "the unit's exposure $score; installed into an empty root, the user made, vexa-link ran 50 cycles, purged clean"
