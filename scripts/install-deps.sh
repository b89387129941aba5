#!/usr/bin/env bash
# Installs the Debian packages a make target needs, skipping those already present.
# Usage: scripts/install-deps.sh GROUP...   (groups: build cross fuzz servers bench format
#        armhf-ssl)
# armhf-ssl is Debian's armhf OpenSSL for the cross build, unpacked into build/arm-sysroot
# of this tree and never installed: this machine's packages stay as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

declare -A groups=(
  [build]="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libssl-dev help2man groff-base man-db dpkg-dev file lintian"
  [cross]="g++-arm-linux-gnueabihf qemu-user googletest"
  [fuzz]="clang libclang-rt-14-dev"
  [servers]="tftpd-hpa dnsmasq-base vde-switch vde-wirefilter nftables iputils-ping uidmap strace"
  [bench]="tftp-hpa atftp busybox curl socat iperf3 tcpdump"
  [format]="clang-format shellcheck"
)

# libssl-dev:armhf and libssl3:armhf, fetched by apt-get download under an apt
# configuration of their own (armhf added, lists and cache under the sysroot's apt
# folder, this machine's sources and keys) and unpacked with dpkg-deb -x. A complete
# sysroot carries a stamp naming its packages; concurrent runs wait for each other.
armhf_ssl() {
  local sysroot=$root/build/arm-sysroot pkgs=(libssl3:armhf libssl-dev:armhf)
  local stamp=$sysroot/.packages
  [[ -f $stamp ]] && return 0
  mkdir -p "$root/build"
  exec 8>"$root/build/.arm-sysroot.lock"
  flock 8
  [[ -f $stamp ]] && return 0
  local apt=$root/build/arm-sysroot.apt new=$root/build/arm-sysroot.new
  rm -rf "$new" && mkdir -p "$apt"/{lists/partial,archives/partial,debs} "$new"
  : >"$apt/status"
  cat >"$apt/apt.conf" <<CONF
APT::Architecture "$(dpkg --print-architecture)";
APT::Architectures { "$(dpkg --print-architecture)"; "armhf"; };
Dir::State "$apt";
Dir::State::Lists "$apt/lists";
Dir::State::status "$apt/status";
Dir::Cache "$apt";
Dir::Cache::archives "$apt/archives";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Sandbox::User "$(id -un)";
CONF
  local get=(apt-get -q -c "$apt/apt.conf" -o Dir::Etc::preferences=/dev/null -o Dir::Etc::preferencesparts=/dev/null)
  echo "install-deps: fetching ${pkgs[*]} into build/arm-sysroot"
  "${get[@]}" update >"$apt/update.log" 2>&1 ||
    { cat "$apt/update.log" >&2; echo "install-deps: apt-get update for armhf failed" >&2; exit 1; }
  (cd "$apt/debs" && rm -f ./*.deb && "${get[@]}" download "${pkgs[@]}") >"$apt/download.log" 2>&1 ||
    { cat "$apt/download.log" >&2; echo "install-deps: apt-get download ${pkgs[*]} failed" >&2; exit 1; }
  local deb
  for deb in "$apt"/debs/*.deb; do dpkg-deb -x "$deb" "$new"; done
  (cd "$apt/debs" && ls ./*.deb) >"$new/.packages"
  rm -rf "$sysroot" && mv "$new" "$sysroot"
}

wanted=()
for g in "$@"; do
  if [[ $g == armhf-ssl ]]; then
    armhf_ssl
    continue
  fi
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
# Another apt or dpkg (an unattended upgrade, a second make) may hold the package
# database's or the lists' lock: wait for it, at most INSTALL_DEPS_LOCK_WAIT seconds
# (300) for the whole installation, then fail saying so.
deadline=$((SECONDS + ${INSTALL_DEPS_LOCK_WAIT:-300}))
log=$(mktemp)
trap 'rm -f "$log"' EXIT
apt_locked() {
  local said=0 rc left
  while :; do
    left=$((deadline - SECONDS))
    ((left > 0)) || left=0
    apt-get -o DPkg::Lock::Timeout="$left" "$@" >"$log" 2>&1
    rc=$?
    [[ $rc -ne 0 ]] && grep -q 'Could not get lock\|Unable to acquire the dpkg frontend lock\|is another process using it' "$log" ||
      return "$rc"
    if ((SECONDS >= deadline)); then
      echo "install-deps: another package manager still holds its lock; gave up waiting" >&2
      return "$rc"
    fi
    ((said)) || echo "install-deps: waiting for another package manager to finish" >&2
    said=1
    sleep 2
  done
}
apt_locked install -y --no-install-recommends "${wanted[@]}" ||
  { apt_locked update && apt_locked install -y --no-install-recommends "${wanted[@]}"; } ||
  { cat "$log" >&2; exit 1; }
