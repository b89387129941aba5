#!/bin/sh
# Writes the marker "TFTPC" into bytes 9-13 of an ELF file's identification (padding,
# ignored by loaders): the ARM test run's binfmt_misc rule matches only such files.
set -eu
printf 'TFTPC' | dd of="$1" bs=1 seek=9 count=5 conv=notrunc status=none
