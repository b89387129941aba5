#!/usr/bin/env bash
# The demo's tamper step alters its byte whatever value it held: for each of the 256
# values at the offset, the file comes out different there, the same length and the
# same everywhere else.
# Usage: flip_byte_test.sh FLIP_BYTE_SCRIPT
set -uo pipefail
flip=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 1000 /dev/urandom >"$work/head"
head -c 999 /dev/urandom >"$work/tail"
status=0
for value in $(seq 0 255); do
  f=$work/f$value
  # The format is the byte itself, as an octal escape: the one way printf writes any byte.
  # shellcheck disable=SC2059
  { cat "$work/head"; printf "\\$(printf '%03o' "$value")"; cat "$work/tail"; } >"$f.before"
  cp "$f.before" "$f"
  "$flip" "$f" 1000 || { echo "value $value: flip_byte.sh failed"; status=1; continue; }
  # cmp -l lists every differing byte, and says so when one file is shorter: exactly one
  # line, for offset 1000 (cmp counts from 1).
  diffs=$(cmp -l "$f.before" "$f" 2>&1)
  [[ $diffs =~ ^\ *1001\ +[0-7]+\ +[0-7]+$ ]] ||
    { echo "value $value: not exactly byte 1000 changed: ${diffs:-none}"; status=1; }
done
cat "$work/head" "$work/tail" >"$work/base"
"$flip" "$work/base" 2000 2>/dev/null && { echo "an offset past the end was accepted"; status=1; }
[[ $status -eq 0 ]] && echo "flip_byte.sh: all 256 byte values altered, nothing else"
exit $status
