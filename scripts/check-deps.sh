#!/usr/bin/env bash
# What the tests and `make run` import or execute beyond the build itself,
# each with the Debian package that provides it. A test that found one of them
# missing would stop with a traceback in the middle of the suite; this check
# runs before the tests and says, one line each, which package to install.
#
#   scripts/check-deps.sh             check; exit 1 when anything is missing
#   scripts/check-deps.sh --packages  print the packages (for install-deps.sh)
#
# One row per need: kind (program | python3), name, Debian package.
# pymodbus imports serial and serial_asyncio at import time, though Debian
# only recommends the packages that bring them.
set -euo pipefail

table='
program  python3         python3
program  socat           socat
program  mbpoll          mbpoll
program  cpack           cmake
program  dpkg-deb        dpkg
program  dpkg-shlibdeps  dpkg-dev
program  file            file
program  go-md2man       go-md2man
program  lexgrog         man-db
program  man             man-db
program  lintian         lintian
program  tshark          tshark
program  fusermount3     fuse3
program  tmux            tmux
program  curl            curl
program  promtool        prometheus
program  prometheus      prometheus
python3  pymodbus        python3-pymodbus
python3  serial          python3-serial
python3  serial_asyncio  python3-serial-asyncio
'

if [ "${1:-}" = --packages ]; then
  awk 'NF == 3 { print $3 }' <<<"$table" | sort -u
  exit 0
fi

# The tests run the system's interpreter, not whatever python3 is first on PATH.
python=/usr/bin/python3
missing=0
while read -r kind name package; do
  [ -n "$kind" ] || continue
  case $kind in
    program)
      command -v "$name" >/dev/null 2>&1 && continue
      echo "missing program: $name (Debian package $package)" ;;
    python3)
      [ -x "$python" ] && "$python" -c "import $name" >/dev/null 2>&1 && continue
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
