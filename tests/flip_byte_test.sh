#!/usr/bin/env bash
# The demo's tamper step alters its byte whatever value it held: a file holding every
# byte value once (value N at offset N, then more) has each of its first 256 bytes
# flipped in turn; each comes out changed (every bit inverted), the rest and the length
# as they were.
# Usage: flip_byte_test.sh FLIP_BYTE_SCRIPT
set -uo pipefail
flip=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
f=$work/f
for value in $(seq 0 255); do
  # The format is the byte itself, as an octal escape: the one way printf writes any byte.
  # shellcheck disable=SC2059
  printf "\\$(printf '%03o' "$value")"
done >"$f"
head -c 1000 /dev/urandom >>"$f"
cp "$f" "$f.before"
status=0
for offset in $(seq 0 255); do
  "$flip" "$f" "$offset" || { echo "offset $offset: flip_byte.sh failed"; status=1; }
done
# cmp -l lists every differing byte (offset from 1, then both values in octal), and says
# so when one file is shorter.
want=$(for v in $(seq 0 255); do printf '%d %o %o\n' $((v + 1)) "$v" $((v ^ 255)); done)
got=$(cmp -l "$f.before" "$f" 2>&1 | awk '{ print $1, $2 + 0, $3 + 0 }')
[[ $got == "$want" ]] || { echo "not exactly the first 256 bytes inverted:"; diff <(echo "$want") <(echo "$got") | head; status=1; }
"$flip" "$f" "$(stat -c %s "$f")" 2>/dev/null && { echo "an offset past the end was accepted"; status=1; }
cmp -s "$f" "$f.before" && { echo "the file stayed as it was"; status=1; }
[[ $status -eq 0 ]] && echo "flip_byte.sh: all 256 byte values inverted, nothing else"
exit $status
