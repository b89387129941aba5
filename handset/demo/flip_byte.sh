#!/bin/bash
# Alters one byte of FILE in place: every bit of the byte at OFFSET is inverted, so the
# file can never stay as it was (writing a fixed byte leaves it whole when that byte was
# already there). Exits 1 when OFFSET is not inside FILE.
# Usage: flip_byte.sh FILE OFFSET
set -u
file=${1:?usage: flip_byte.sh FILE OFFSET} offset=${2:?usage: flip_byte.sh FILE OFFSET}
byte=$(od -An -tu1 -j "$offset" -N1 -- "$file") || exit 1
byte=${byte// /}
[[ -n $byte ]] || { echo "flip_byte.sh: $file has no byte at $offset" >&2; exit 1; }
# shellcheck disable=SC2059  # the format is the octal escape of the new byte
printf "\\$(printf '%03o' $((byte ^ 0xff)))" | dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
