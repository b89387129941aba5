#!/usr/bin/env bash
# Installs the Debian packages a make target needs, skipping those already present.
# Usage: scripts/install-deps.sh GROUP...   (groups: build cross fuzz servers bench format)
set -euo pipefail

declare -A groups=(
  [build]="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libssl-dev help2man groff-base"
  [cross]="g++-arm-linux-gnueabihf qemu-user googletest"
  [fuzz]="clang libclang-rt-14-dev"
  [servers]="tftpd-hpa dnsmasq-base vde-switch vde-wirefilter nftables iputils-ping uidmap"
  [bench]="tftp-hpa atftp busybox curl socat"
  [format]="clang-format"
)

wanted=()
for g in "$@"; do
  [[ -n "${groups[$g]+x}" ]] || { echo "install-deps: unknown group '$g'" >&2; exit 2; }
  for p in ${groups[$g]}; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || wanted+=("$p")
  done
done
[[ ${#wanted[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing Debian packages: ${wanted[*]}" >&2
  echo "install-deps: run as root, or: sudo apt-get install ${wanted[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${wanted[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends "${wanted[@]}" >/dev/null 2>&1 ||
  { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${wanted[@]}"; }
