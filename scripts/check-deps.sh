#!/usr/bin/env bash
# What the tests and `make run` import or execute beyond the build itself,
# each with the Debian package that provides it. A test that found one of them
# missing would stop with a traceback in the middle of the suite; this check
# runs before the tests and says, one line each, which package to install.
#
#   scripts/check-deps.sh             check; exit 1 when anything is missing
#   scripts/check-deps.sh --packages  print the packages of the needs not met
#                                     (for install-deps.sh)
#
# One row per need: kind (program | python3), name, Debian package.
# pymodbus imports serial and serial_asyncio at import time, though Debian
# only recommends the packages that bring them. npm: a machine whose nodejs
# package brings npm itself (NodeSource's) has the program without Debian's
# npm package, and the two packages conflict; so --packages names only the
# packages of what is missing.
set -euo pipefail

table='
program  python3         python3
program  socat           socat
program  mbpoll          mbpoll
program  cpack           cmake
program  git             git
program  clang-format    clang-format
program  dpkg-deb        dpkg
program  dpkg-shlibdeps  dpkg-dev
program  file            file
program  go-md2man       go-md2man
program  lexgrog         man-db
program  man             man-db
program  lintian         lintian
program  systemd-analyze systemd
program  systemd-sysusers systemd
program  systemd-nspawn  systemd-container
program  debootstrap     debootstrap
program  nsenter         util-linux
program  pgrep           procps
program  tshark          tshark
program  fusermount3     fuse3
program  tmux            tmux
program  journalctl      systemd
program  curl            curl
program  promtool        prometheus
program  prometheus      prometheus
program  mosquitto       mosquitto
program  mosquitto_passwd mosquitto-clients
program  openssl         openssl
program  node            nodejs
program  npm             npm
program  chromium        chromium
program  chromedriver    chromium-driver
python3  pymodbus        python3-pymodbus
python3  serial          python3-serial
python3  serial_asyncio  python3-serial-asyncio
'

# The tests run the system's interpreter, not whatever python3 is first on PATH.
python=/usr/bin/python3

have() {
  case $1 in
    program) command -v "$2" >/dev/null 2>&1 ;;
    python3) [ -x "$python" ] && "$python" -c "import $2" >/dev/null 2>&1 ;;
    *) return 1 ;;
  esac
}

if [ "${1:-}" = --packages ]; then
  while read -r kind name package; do
    [ -n "$kind" ] || continue
    have "$kind" "$name" || echo "$package"
  done <<<"$table" | sort -u
  exit 0
fi
missing=0
while read -r kind name package; do
  [ -n "$kind" ] || continue
  have "$kind" "$name" && continue
  case $kind in
    program)
      echo "missing program: $name (Debian package $package)" ;;
    python3)
      echo "missing Python module: $name (Debian package $package)" ;;
    *)
      echo "check-deps: unknown kind '$kind' for $name" ;;
  esac
  missing=1
done <<<"$table"

if [ "$missing" -ne 0 ]; then
  echo "install the packages above (scripts/install-deps.sh installs them all)"
  exit 1
fi
echo "check-deps: every program and Python module the tests use is there"
