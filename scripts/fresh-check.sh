#!/usr/bin/env bash
# The README's two commands on a new machine: a minimal Debian 12 root made by
# debootstrap, the current commit cloned into it, `make` installed alone, then
# `make test` and `make run` there, and the Debian package that `make deb`
# builds installed in it and run once. A package the build, the tests or
# `make run` need but scripts/install-deps.sh does not install fails here,
# even on a machine where it was installed by hand.
#
# Run as root (`make fresh-check`). One line per step with its exit status and
# time; each step's output goes to build/fresh-check/<step>.log, and the end of
# a failed step's log is shown. Exit status 0 only when every step passed.
#
# The base root (debootstrap + make, nothing of ours) is cached as a tarball
# under $VEXA_FRESH_CACHE (default $TMPDIR/vexa-fresh-check), keyed by the
# mirror and the debootstrap version; every run unpacks it anew, so the
# packages `make test` installs always go onto a clean base. Downloaded .debs
# are kept beside it, so that a repeated run does not fetch them again.
set -euo pipefail

say() { printf 'fresh-check: %s\n' "$*"; }
die() { say "$*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot and mounts)"
command -v git >/dev/null || die "needs git to clone the current commit"

repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
commit=$(git -C "$repo" rev-parse HEAD)
suite=bookworm
tmp=${TMPDIR:-/tmp}
cache=${VEXA_FRESH_CACHE:-$tmp/vexa-fresh-check}
logs=$repo/build/fresh-check
mkdir -p "$cache/debs" "$cache/archives/partial" "$logs"

if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap"
  bash "$(dirname "$0")/apt-install.sh" debootstrap >/dev/null
fi

# The mirror this machine already uses for bookworm, from its own apt sources
# (one-line or deb822 form); never one written here.
mirror_of_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == s) { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '
      function flush() { if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " s " ") && uri != "") { print uri; found = 1 }
                         types = suites = uri = "" }
      /^[ \t]*$/ { flush(); if (found) exit; next }
      /^#/ { next }
      tolower($1) == "types:"  { $1 = ""; types = $0 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 }
      tolower($1) == "uris:"   { uri = $2 }
      END { if (!found) flush() }' "$f"
  done
}
mirror=$(mirror_of_sources | head -n 1)
[ -n "$mirror" ] || die "no '$suite' mirror in /etc/apt/sources.list or /etc/apt/sources.list.d/"

key=$(printf '%s\n' "$suite" minbase make "$mirror" "$(dpkg-query -W -f='${Version}' debootstrap)" |
      sha256sum | cut -c1-16)
base=$cache/base-$suite-$key.tar

root=$(mktemp -d "$tmp/vexa-fresh-root.XXXXXX")
mounted=()
child=

unmount_all() {
  local i m
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    m=${mounted[i]}
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || say "could not unmount $m"
  done
  mounted=()
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$child" ]; then
    kill -TERM -- "-$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  unmount_all
  # Never remove the root while anything is still mounted below it: a bound
  # /dev would go with it.
  if findmnt -rn -o TARGET | grep -q "^$root"; then
    say "left $root in place: something is still mounted below it"
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

host_ca=()
mount_for_run() {
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
  # /dev bound whole: the tests need /dev/fuse and the pty pairs.
  mount --bind /dev "$root/dev" && mounted+=("$root/dev")
  mount --bind /dev/pts "$root/dev/pts" && mounted+=("$root/dev/pts")
  mkdir -p "$root/var/cache/apt/archives"
  mount --bind "$cache/archives" "$root/var/cache/apt/archives" && mounted+=("$root/var/cache/apt/archives")
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  # The registries as this machine reaches them: the extra CA certificates
  # its Node.js is given (a TLS-inspecting proxy's, where there is one), for
  # the npm test peers' install in the root, as the apt mirror above is this
  # machine's.
  if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f "$NODE_EXTRA_CA_CERTS" ]; then
    cp "$NODE_EXTRA_CA_CERTS" "$root/etc/vexa-host-extra-ca.crt"
    host_ca=(NODE_EXTRA_CA_CERTS=/etc/vexa-host-extra-ca.crt)
  fi
}

# in_root NAME COMMAND: one line with its exit status and time; the output
# goes to the step's log. Returns the command's status.
failed=0
in_root() {
  local name=$1 cmd=$2 log=$logs/${1// /-}.log start status
  start=$(date +%s.%N)
  # In a session of its own, so that an interrupt ends every process of the
  # step before the mounts go.
  setsid chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" "${host_ca[@]}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "$cmd" >"$log" 2>&1 </dev/null &
  child=$!
  set +e
  wait "$child"
  status=$?
  set -e
  child=
  report "$name" "$status" "$start" "$log"
  return "$status"
}

report() {
  local name=$1 status=$2 start=$3 log=${4:-} extra=""
  [ -n "$log" ] && extra=$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  printf 'fresh-check: %-26s exit %-3d %7.1f s%s\n' "$name" "$status" \
    "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')" \
    "${extra:+  ($extra)}"
  if [ "$status" -ne 0 ]; then
    failed=1
    if [ -n "$log" ]; then
      say "last lines of $log:"
      tail -n 40 "$log" | sed 's/^/    /'
    fi
  fi
}

# --- the base root: debootstrap minbase + make, cached ------------------------
if [ -f "$base" ]; then
  start=$(date +%s.%N)
  tar -C "$root" -xf "$base"
  report "unpack cached base" 0 "$start"
else
  start=$(date +%s.%N)
  set +e
  debootstrap --variant=minbase --cache-dir="$cache/debs" "$suite" "$root" "$mirror" \
    >"$logs/debootstrap.log" 2>&1
  status=$?
  set -e
  report "debootstrap $suite minbase" "$status" "$start" "$logs/debootstrap.log"
  [ "$status" -eq 0 ] || exit 1
  mount_for_run
  in_root "apt-get install make" \
    'export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && apt-get install -y -qq --no-install-recommends make' ||
    exit 1
  unmount_all
  rm -rf "$root/etc/resolv.conf" "$root"/var/lib/apt/lists/*
  start=$(date +%s.%N)
  tar -C "$root" -cf "$base.part" . && mv "$base.part" "$base"
  report "cache base" 0 "$start"
fi

# --- the current commit, as a new user would get it ----------------------------
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  say "note: uncommitted changes are not part of the check, only commit ${commit:0:12}"
fi
start=$(date +%s.%N)
git clone -q --no-hardlinks "$repo" "$root/root/vexa-fieldbus"
git -C "$root/root/vexa-fieldbus" checkout -q --detach "$commit"
report "clone ${commit:0:12}" 0 "$start"

mount_for_run
cd_src='cd /root/vexa-fieldbus && '
# The booted-container test of the unit (ctest service_systemd) runs on the
# machine itself; in this root it would boot a second Debian, downloaded anew.
in_root "make test" "${cd_src}VEXA_SYSTEMD_TEST=skip make test" || true
if in_root "make run" "${cd_src}make run"; then
  # The run's view is on its standard error, so in the log; the frame report
  # must have reached its file.
  if [ ! -s "$root/root/vexa-fieldbus/build/diagnostics.log" ]; then
    say "make run wrote no build/diagnostics.log"
    failed=1
  fi
fi
if in_root "make deb" "${cd_src}make deb"; then
  in_root "install the packages" \
    "export DEBIAN_FRONTEND=noninteractive; apt-get install -y -qq --no-install-recommends /root/vexa-fieldbus/build/package/*.deb" || true
  in_root "installed vexa-link" \
    'cd / && vexa-link --simulate --cycles 50 --diagnostics /dev/null /usr/share/vexa-fieldbus/station.xml' || true
fi

[ "$failed" -eq 0 ] && say "passed" || say "FAILED (logs in $logs)"
exit "$failed"
