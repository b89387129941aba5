#!/usr/bin/env bash
# Installs the Debian packages a make target needs, skipping those already present.
# Usage: scripts/install-deps.sh GROUP...   (groups: build cross fuzz servers bench format
#        armvm armhf-ssl armhf-vm)
# armhf-ssl is Debian's armhf OpenSSL for the cross build, unpacked into build/arm-sysroot
# of this tree; armhf-vm is what the ARM virtual machine boots (Debian's armhf kernel,
# BusyBox and the servers the tests start), unpacked into build/armvm-debs. Neither is
# ever installed: this machine's packages stay as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

declare -A groups=(
  [build]="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libssl-dev help2man groff-base man-db dpkg-dev file lintian ccache"
  [cross]="g++-arm-linux-gnueabihf qemu-user googletest"
  [fuzz]="clang libclang-rt-14-dev"
  [servers]="tftpd-hpa dnsmasq-base vde-switch vde-wirefilter nftables iputils-ping uidmap strace"
  [bench]="tftp-hpa atftp busybox curl socat iperf3 tcpdump python3"
  [format]="clang-format shellcheck"
  [armvm]="qemu-system-arm cpio jq"
)

# Debian armhf packages, fetched by apt-get download under an apt configuration of their
# own (lists and cache in DEST.apt, this machine's sources and keys) and unpacked with
# dpkg-deb -x into DEST. A complete DEST names the packages asked for (.request) and
# fetched (.packages); concurrent runs wait for each other.
# Usage: armhf_unpack DEST ARCHITECTURES RESOLVE PACKAGE...
#   ARCHITECTURES: the apt configuration's, this machine's first ("host,armhf"), or
#   "armhf" alone. RESOLVE: "libs" adds the libraries the packages need, recursively
#   (packages named lib*, the C library's own among them, but no -bin tools): no
#   maintainer-script tools, which nothing unpacked here runs. A package named
#   "NAME=depends" stands for NAME's first dependency (a kernel metapackage's image).
armhf_unpack() {
  local dest=$1 archs=$2 resolve=$3
  shift 3
  local stamp=$dest/.request
  [[ $(cat "$stamp" 2>/dev/null) == "$*" ]] && return 0
  mkdir -p "$root/build"
  exec 8>"$dest.lock"
  flock 8
  [[ $(cat "$stamp" 2>/dev/null) == "$*" ]] && return 0
  local apt=$dest.apt new=$dest.new a list=""
  rm -rf "$new" && mkdir -p "$apt"/{lists/partial,archives/partial,debs} "$new"
  : >"$apt/status"
  archs=${archs/host/$(dpkg --print-architecture)}
  for a in ${archs//,/ }; do list+=" \"$a\";"; done
  cat >"$apt/apt.conf" <<CONF
APT::Architecture "${archs%%,*}";
APT::Architectures {$list };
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
  local cache=(apt-cache -c "$apt/apt.conf" -o Dir::Etc::preferences=/dev/null -o Dir::Etc::preferencesparts=/dev/null)
  echo "install-deps: fetching $* into ${dest#"$root"/}"
  "${get[@]}" update >"$apt/update.log" 2>&1 ||
    { cat "$apt/update.log" >&2; echo "install-deps: apt-get update for armhf failed" >&2; exit 1; }
  local pkgs=() p
  for p in "$@"; do
    if [[ $p == *=depends ]]; then
      p=${p%=depends}
      p=$("${cache[@]}" depends "$p" 2>/dev/null | awk '$1 == "Depends:" { print $2; exit }') ||
        true
      [[ -n $p ]] || { echo "install-deps: no package that a metapackage named here depends on" >&2; exit 1; }
    fi
    pkgs+=("$p")
  done
  if [[ $resolve == libs ]]; then
    local want=("${pkgs[@]}") seen=" ${pkgs[*]} " next
    while [[ ${#want[@]} -gt 0 ]]; do
      next=()
      for p in $("${cache[@]}" depends --no-recommends --no-suggests --no-conflicts --no-breaks \
                   --no-replaces --no-enhances "${want[@]}" 2>/dev/null |
                 awk '$1 == "Depends:" || $1 == "PreDepends:" || $1 == "|Depends:" { print $2 }' |
                 grep -E '^lib' | grep -vE -- '-bin$' | sort -u); do
        [[ $seen == *" $p "* ]] && continue
        seen+="$p "
        next+=("$p")
      done
      pkgs+=("${next[@]}")
      want=("${next[@]}")
    done
  fi
  (cd "$apt/debs" && rm -f ./*.deb && "${get[@]}" download "${pkgs[@]}") >"$apt/download.log" 2>&1 ||
    { cat "$apt/download.log" >&2; echo "install-deps: apt-get download ${pkgs[*]} failed" >&2; exit 1; }
  local deb
  for deb in "$apt"/debs/*.deb; do dpkg-deb -x "$deb" "$new"; done
  (cd "$apt/debs" && ls ./*.deb) >"$new/.packages"
  echo "$*" >"$new/.request"
  rm -rf "$dest" && mv "$new" "$dest"
}

# libssl-dev:armhf and libssl3:armhf for the cross build (armhf added to this machine's
# architectures: the sysroot is the cross toolchain's companion).
armhf_ssl() {
  armhf_unpack "$root/build/arm-sysroot" host,armhf none libssl3:armhf libssl-dev:armhf
}

# The ARM virtual machine's Debian part (scripts/armvm/): the kernel with its modules,
# BusyBox, the C library and the programs the tests run there, with their libraries.
armhf_vm() {
  armhf_unpack "$root/build/armvm-debs" armhf libs linux-image-armmp-lpae=depends busybox-static \
    libc6 libgcc-s1 libstdc++6 zlib1g dash util-linux bsdutils uidmap tftpd-hpa atftpd
}

wanted=()
for g in "$@"; do
  if [[ $g == armhf-ssl || $g == armhf-vm ]]; then
    "armhf_${g#armhf-}"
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
