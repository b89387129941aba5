#!/usr/bin/env bash
# Runs the test suite built for the handset (preset arm-test) as 32-bit ARM code, in two
# parts: the cases that need a real ARM kernel (every one labelled native_only, and the
# suites scripts/armvm/tests names) in a virtual machine booting Debian's armhf kernel
# (scripts/armvm/run.sh), and all the others under qemu user mode. Each part ends with
# its own line (arm-qemu:, arm-vm:), and the half with "arm: P passed, F failed, S
# skipped", their sum.
#
# Under qemu user mode the handset tests start other ARM programs, so the kernel must run
# ARM executables: a binfmt_misc rule matching only executables this build marked
# (cmake/mark-elf.sh) hands them to qemu-arm.
#
# The rule lives in a user namespace of this run's own (binfmt_misc is per user
# namespace since Linux 6.7): only the run's processes ever see it, nothing else on the
# machine goes through qemu, and any number of runs go at once. Root's namespace maps
# every id to itself; a normal user's maps the user to root and its subordinate ids
# (/etc/subuid, Debian's uidmap) to 1 and up, so that the handset has other users. On an
# older kernel root registers a rule of a unique name machine-wide instead, removed when
# the run ends; a normal user cannot run the part there.
# Usage: scripts/test-arm.sh [CTEST-ARGS...]   (-R, -E, -L to narrow both parts)
set -euo pipefail
cd "$(dirname "$0")/.."

# The two parts, one after the other (side by side, the emulated links and timed
# resends of one would wait behind the other's processors), then their sum.
if [[ -z ${TFTPC_ARM_NS:-} ]]; then
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  status=0
  TFTPC_ARM_NS=qemu "$0" "$@" 2>&1 | tee -a "$log" || status=1
  scripts/armvm/run.sh arm-vm arm-test "$@" 2>&1 | tee -a "$log" || status=1
  sed -nE 's/^arm-(qemu|vm): ([0-9]+) passed, ([0-9]+) failed, ([0-9]+) skipped$/\2 \3 \4/p' "$log" |
    awk -v s="$status" '{ p += $1; f += $2; k += $3; n++ }
      END { if (n != 2) { print "arm: a part gave no closing line"; if (!f) f = 1 }
            print "arm: " p " passed, " f " failed, " k " skipped" }'
  exit "$status"
fi
dir=/proc/sys/fs/binfmt_misc
# ELF32, little-endian, version 1, any OS ABI, "TFTPC" in the padding, e_machine 40 (ARM).
magic='\x7fELF\x01\x01\x01\x00\x00TFTPC\x00\x00\x00\x00\x28\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\x00\xff\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff'
no_userns_binfmt=3  # exit status of the inner run: no binfmt_misc of its own here

# The ARM half that cannot run at all is reported so, and fails under CI.
unavailable() {
  if [[ ${CI:-} == true ]]; then
    echo "test-arm: cannot run the ARM half: $1" >&2
    exit 1
  fi
  echo "arm-qemu: skipped: $1"
  echo "arm-qemu: 0 passed, 0 failed, $(ctest --preset arm-test -N "${exclude[@]}" "$@" | sed -n 's/^Total Tests: //p') skipped"
  exit 0
}

register() {  # RULE
  printf ':%s:M::%s:%s:%s:F' "$1" "$magic" "$mask" "$(command -v qemu-arm)" >"$dir/register"
}

# The programs name the cross toolchain's loader and libraries themselves: no qemu
# library prefix, which would stand in for the host's / in every program. Every one runs
# on the least handset's CPU model (ARMv7-A, as Debian armhf), so an instruction the
# handset lacks fails the run.
run_half() {
  unset QEMU_LD_PREFIX
  export QEMU_CPU=${QEMU_CPU:-cortex-a8}
  scripts/ctest-half.sh arm-qemu arm-test "${exclude[@]}" "$@"
}

# What the virtual machine runs is left out here.
exclude=(-LE native_only -E "$(scripts/armvm/run.sh --regex)")

case ${TFTPC_ARM_NS:-} in
  userns)
    # Inside the run's user and mount namespaces: a binfmt_misc of its own, empty.
    mount -n -t binfmt_misc binfmt_misc "$dir" 2>/dev/null || exit $no_userns_binfmt
    [[ -e $dir/register ]] || exit $no_userns_binfmt
    register tftpc-arm || { echo "test-arm: the kernel refused the binfmt_misc rule" >&2; exit 1; }
    run_half "$@"
    exit
    ;;
  machine)
    # Older kernels: the machine's binfmt_misc, from a private mount namespace.
    mountpoint -q "$dir" || mount -n -t binfmt_misc binfmt_misc "$dir" 2>/dev/null ||
      unavailable "this kernel has no binfmt_misc"
    rule=tftpc-arm-$$-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
    register "$rule" || unavailable "the kernel refused the binfmt_misc rule"
    trap 'echo -1 > "$dir/$rule"' EXIT
    run_half "$@"
    exit
    ;;
esac

command -v qemu-arm >/dev/null || unavailable "qemu-arm (Debian's qemu-user) is not installed"

# Maps the user namespace of process $1 (which waits for it): see the top.
map_ids() {
  local pid=$1 uid gid name first count
  uid=$(id -u) gid=$(id -g) name=$(id -un)
  if [[ $uid -eq 0 ]]; then
    echo "0 0 4294967295" >"/proc/$pid/uid_map" && echo "0 0 4294967295" >"/proc/$pid/gid_map"
    return
  fi
  read -r first count < <(awk -F: -v u="$uid" -v n="$name" '($1 == u || $1 == n) && $3 > 0 {
    print $2, $3; exit }' /etc/subuid 2>/dev/null) || true
  read -r gfirst gcount < <(awk -F: -v u="$gid" -v n="$name" '($1 == u || $1 == n) && $3 > 0 {
    print $2, $3; exit }' /etc/subgid 2>/dev/null) || true
  if [[ -n ${first:-} && -n ${gfirst:-} ]] && command -v newuidmap >/dev/null &&
     newuidmap "$pid" 0 "$uid" 1 1 "$first" "$count" 2>/dev/null &&
     newgidmap "$pid" 0 "$gid" 1 1 "$gfirst" "$gcount" 2>/dev/null; then
    return
  fi
  echo "test-arm: note: no subordinate ids for $name (/etc/subuid, /etc/subgid and Debian's uidmap): the ARM handsets have root only" >&2
  echo deny >"/proc/$pid/setgroups" && echo "0 $uid 1" >"/proc/$pid/uid_map" &&
    echo "0 $gid 1" >"/proc/$pid/gid_map"
}

# Tests that count time or datagrams on a link run ahead of the machine's other work
# (the test kit's RunAhead); in a user namespace that takes these limits, which root
# raises where it may (CAP_SYS_RESOURCE).
if [[ $(id -u) -eq 0 ]]; then
  ulimit -r 1 2>/dev/null || true
  ulimit -e 40 2>/dev/null || true
fi

# The run's own user namespace: the child waits (bounded) until it is mapped, then
# enters a mount namespace of its own and runs the half there.
status=0
if unshare --user true 2>/dev/null; then
  outer=$(readlink /proc/self/ns/user)
  # shellcheck disable=SC2016 # the inner shell expands its own $0 and $@
  unshare --user -- bash -c '
    for _ in $(seq 500); do read -r _ </proc/self/gid_map && break; sleep 0.01; done
    read -r _ </proc/self/gid_map || { echo "test-arm: the user namespace was not mapped" >&2; exit 1; }
    exec unshare --mount --propagation private env TFTPC_ARM_NS=userns "$0" "$@"' "$0" "$@" &
  child=$!
  for _ in $(seq 500); do
    [[ $(readlink "/proc/$child/ns/user" 2>/dev/null) != "$outer" ]] && break
    sleep 0.01
  done
  if ! map_ids "$child"; then
    kill "$child" 2>/dev/null
    wait "$child" 2>/dev/null || true
    unavailable "cannot map the run's user namespace"
  fi
  wait "$child" || status=$?
  [[ $status -ne $no_userns_binfmt ]] && exit "$status"
  why="this kernel ($(uname -r)) has no binfmt_misc per user namespace (Linux 6.7 or later)"
else
  why="user namespaces are not available here"
fi
[[ $(id -u) -eq 0 ]] || unavailable "$why, and a machine-wide binfmt_misc rule needs root"
echo "test-arm: $why: a machine-wide rule of this run's own instead"
exec unshare --mount --propagation private env TFTPC_ARM_NS=machine "$0" "$@"
