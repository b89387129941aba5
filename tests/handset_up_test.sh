#!/usr/bin/env bash
# The installed bring-up script: from a scratch install tree, handset-up brings up a
# handset in which plain, signed and encrypted fetches of its own files and of a served
# host folder arrive whole, and the server query answers.
# Usage: handset_up_test.sh BUILD
set -uo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/tree" >/dev/null || exit 1
mkdir "$work/images"
head -c 100000 /dev/urandom >"$work/images/app.img"
up=$work/tree/bin/handset-up
"$up" --help | grep -q '^usage: handset-up' || { echo "handset-up --help"; exit 1; }
err=$("$up" --bogus 2>&1); rc=$?
[[ $rc -eq 2 && $err == "handset-up: unknown option '--bogus'"$'\n'"Try 'handset-up --help'." ]] ||
  { echo "handset-up --bogus: exit $rc, '$err'"; exit 1; }

# The checks run inside, as COMMAND; their transcript comes back on standard output. The
# build tree stays visible inside: the ARM programs find the target's libraries there.
out=$("$up" --serve "$work/images" --keep "$build_dir" -- bash -c '
  set -e
  tftpfetch cfg.xml /tmp/cfg.xml && cmp /tmp/cfg.xml /srv/tftp/cfg.xml
  tftpfetch --signed fw.bin /tmp/fw.bin && cmp /tmp/fw.bin /srv/tftp/fw.bin
  tftpfetch --encrypted fw.bin /tmp/fw-enc.bin && cmp /tmp/fw-enc.bin /srv/tftp/fw.bin
  tftpfetch --signed app.img /tmp/app.img && cmp /tmp/app.img /srv/tftp/app.img
  tftpfetch --server 0
  echo "inside: all fetched"' 2>&1)
rc=$?
[[ $rc -eq 0 && $out == *"server 0: 127.0.0.2 (status 0: No Error)"* && $out == *"inside: all fetched"* ]] ||
  { echo "handset-up: exit $rc"; echo "$out"; exit 1; }
# On a terminal, nothing the daemons or their transfer programs print reaches it (the
# transfer program draws its meter and error lines where its output is a terminal).
out=$(script -qec "'$up' --keep '$build_dir' -- tftpfetch missing.bin /tmp/m" /dev/null 2>&1 | tr -d '\r')
[[ $out != *$'\n'"tftp: "* && $out == *"status 2 (File not found)"* ]] ||
  { echo "handset-up on a terminal: the transfer program drew on it:"; echo "$out"; exit 1; }
# The command's status is handset-up's.
"$up" --keep "$build_dir" -- sh -c 'exit 7' >/dev/null 2>&1
rc=$?
[[ $rc -eq 7 ]] || { echo "handset-up -- exit 7: exit $rc"; exit 1; }
echo "handset-up: a handset from the install tree fetches plain, signed and encrypted files"
