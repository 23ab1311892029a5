#!/usr/bin/env bash
# Installs what only the benchmarks need (called by `make bench`, never by `make test`):
# pmacct, whose nfacctd with its tee plugin is the replicator the mirror is compared with,
# and iproute2 (`ip`), with which the mirror bench gives its IPv6 exporters addresses.
#
# Non-interactive, as root or through sudo. The package ships services; none may start:
# a temporary policy-rc.d forbids it during the install, and any daemon of the package
# that still appeared is stopped afterwards. Idempotent: seconds when all is present.
set -euo pipefail

packages=(pmacct iproute2)
daemons=(nfacctd pmacctd sfacctd uacctd pmbgpd pmbmpd pmtelemetryd)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

running() { for d in "${daemons[@]}"; do pgrep -x "$d" || true; done | sort -u; }
before=$(running)

policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if [ $own_policy = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

echo "install-bench-deps: installing ${missing[*]}"
if ! apt-cache policy "${missing[@]}" 2>/dev/null | grep -q 'Candidate: [0-9]'; then
  $SUDO apt-get update -q
fi
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

# Services the package enabled stay stopped and disabled; daemons that appeared during the
# install (not those running before) are ended by their pid.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  for d in "${daemons[@]}"; do
    $SUDO systemctl disable --now "$d.service" >/dev/null 2>&1 || true
  done
fi
for pid in $(comm -13 <(echo "$before") <(running)); do
  echo "install-bench-deps: stopping $(cat /proc/"$pid"/comm 2>/dev/null) (pid $pid)"
  $SUDO kill "$pid" 2>/dev/null || true
done
