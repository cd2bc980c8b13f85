#!/usr/bin/env bash
# Installs the given Debian packages, the missing ones only, through apt-get
# (with sudo when not root). Used by install-deps.sh, install-cross-deps.sh
# and fresh-check.sh.
#
#   scripts/apt-install.sh [--update] PKG...
#
# --update runs apt-get update even when every package is there (after
# dpkg --add-architecture, or before an apt-get download).
set -euo pipefail

update=0
if [ "${1:-}" = --update ]; then
  update=1
  shift
fi

missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && [ $update -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# Wait for another apt run (a second build, unattended upgrades) rather than fail.
lock=(-o DPkg::Lock::Timeout=600)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
fi
"${sudo[@]}" apt-get "${lock[@]}" update -qq
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
