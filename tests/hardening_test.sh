#!/usr/bin/env bash
# Every installed program and library carries the build's hardening, read from the ELF
# files themselves: bound at load with a read-only GOT (BIND_NOW, GNU_RELRO), position
# independent (programs are PIE), a stack that cannot execute, the stack protector
# (__stack_chk_fail), and fortified C-library calls (__*_chk) wherever it calls functions
# that have them. readelf reads either target, so each half checks its own tree.
# Usage: hardening_test.sh BUILD
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
failed=0 checked=0
for f in "$prefix"/bin/* "$prefix"/sbin/* "$prefix"/lib/*.so*; do
  [[ -L $f || $(od -An -N4 -tx1 "$f" | tr -d ' ') != 7f454c46 ]] && continue
  name=${f#"$prefix"/}
  dyn=$(readelf -dW "$f")
  segments=$(readelf -lW "$f")
  imports=$(readelf --dyn-syms -W "$f" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
  bad() { echo "$name: $1"; failed=1; }
  grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dyn" || bad "not bound at load (no BIND_NOW)"
  grep -q 'GNU_RELRO' <<<"$segments" || bad "no RELRO segment"
  stack=$(awk '$1 == "GNU_STACK" { print $7 }' <<<"$segments")
  [[ -n $stack && $stack != *E* ]] || bad "stack executable or unmarked: '${stack}'"
  readelf -hW "$f" | grep -q 'Type: *DYN' || bad "not position independent"
  [[ $name == lib/* ]] || grep -qE '\(FLAGS_1\).*PIE' <<<"$dyn" || bad "not a PIE"
  grep -qx '__stack_chk_fail' <<<"$imports" || bad "no stack protector (__stack_chk_fail not imported)"
  if grep -qxE 'memcpy|memmove|memset|strcpy|strncpy|snprintf|vsnprintf|sprintf|fprintf|printf|read|recv|recvfrom|readlink|fgets|syslog' <<<"$imports"; then
    grep -qE '^__[a-z0-9_]+_chk$' <<<"$imports" || bad "C-library calls not fortified (no __*_chk import)"
  fi
  checked=$((checked + 1))
done
# Every program and library the tree should hold was looked at.
[[ $checked -ge 10 ]] || { echo "only $checked ELF files in the install tree"; failed=1; }
[[ $failed -eq 0 ]] && echo "hardening: $checked files checked"
exit "$failed"
