#!/usr/bin/env bash
# Runs the test suite built for the handset (preset arm-test) as 32-bit ARM code under
# qemu user mode. The handset tests start other ARM programs, so the kernel must run
# ARM executables: a binfmt_misc rule, registered from a private mount namespace and
# matching only executables this build marked (cmake/mark-elf.sh), hands them to
# qemu-arm. The rule is removed when the run ends; nothing else on the machine uses it.
set -euo pipefail
cd "$(dirname "$0")/.."
rule=tftpc-arm
dir=/proc/sys/fs/binfmt_misc

unavailable() {
  if [[ ${CI:-} == true ]]; then
    echo "test-arm: cannot run the ARM half: $1" >&2
    exit 1
  fi
  echo "test-arm: skipped: $1"
  exit 0
}

[[ $(id -u) -eq 0 ]] || unavailable "registering a binfmt_misc rule needs root"
command -v qemu-arm >/dev/null || unavailable "qemu-arm (Debian's qemu-user) is not installed"
if [[ -z ${TFTPC_ARM_NS:-} ]]; then
  exec unshare --mount --propagation private env TFTPC_ARM_NS=1 "$0" "$@"
fi
mountpoint -q "$dir" || mount -n -t binfmt_misc binfmt_misc "$dir" 2>/dev/null ||
  unavailable "this kernel has no binfmt_misc"
[[ -e $dir/$rule ]] && unavailable "another ARM test run holds the rule $rule"
# ELF32, little-endian, version 1, any OS ABI, "TFTPC" in the padding, e_machine 40 (ARM).
magic='\x7fELF\x01\x01\x01\x00\x00TFTPC\x00\x00\x00\x00\x28\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\x00\xff\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff'
printf ':%s:M::%s:%s:%s:F' "$rule" "$magic" "$mask" "$(command -v qemu-arm)" > "$dir/register" ||
  unavailable "the kernel refused the binfmt_misc rule"
trap 'echo -1 > "$dir/$rule"' EXIT
export QEMU_LD_PREFIX=/usr/arm-linux-gnueabihf

exec scripts/ctest-half.sh arm arm-test "$@"
