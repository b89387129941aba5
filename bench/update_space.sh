#!/bin/bash
# Free space an update needs beside the copy it replaces: an 8 MiB file fetched through
# tftpfetch and the daemon (tftpd-hpa, the reference secd) onto an 8 MiB old copy in a
# small tmpfs, plain, signed and encrypted. For each, the least free space with which
# the update lands (found by halving, to 64 KiB), and the peak extra space it used with
# room to spare (the tmpfs's use sampled while it runs), beside the file's size. Prints;
# judges nothing. Runs inside a handset sandbox (make bench).
#   update_space.sh BUILD_DIR [MIB]     (8)
set -euo pipefail
build=$(cd "${1:?usage: update_space.sh BUILD_DIR [MIB]}" && pwd)
mib=${2:-8}
[[ ${HANDSET_SANDBOX:-} == 1 ]] || { echo "update_space.sh: run me inside handset-sandbox" >&2; exit 2; }
size=$((mib << 20)) step=$((64 << 10)) mnt=/mnt/upd
tool=$build/handset/secd/secd-tool
pids=() daemon=
cleanup() {
  [[ -n $daemon ]] && kill "$daemon" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  umount "$mnt" 2>/dev/null || true
}
trap cleanup EXIT

mac=00AABBCCDDEE
mkdir -p /etc/handset/secd /keys /srv/tftp /tmp/upd "$mnt"
"$tool" genkey /keys/root >/dev/null
"$tool" genkey /keys/signer >/dev/null
"$tool" genkey --device /etc/handset/secd/device.key >/dev/null
cp /keys/root.pub /etc/handset/secd/root.pub
printf 'root_key = /etc/handset/secd/root.pub\ndevice_key = /etc/handset/secd/device.key\nstate_dir = /etc/handset/secd\nmax_file_size = %d\n' \
  $((4 * size)) >/etc/handset/secd.conf
printf 'network.readable = yes\nnetwork.first_pair = 127.0.0.2\nwlan.mac = %s\nsyslog.trace_level = 3\n' \
  "$mac" >/etc/handset/platform.conf
head -c "$size" /dev/urandom >/tmp/upd/new
head -c "$size" /dev/urandom >/tmp/upd/old
cp /tmp/upd/new /srv/tftp/fw.bin
"$tool" sign --key /keys/signer /tmp/upd/new /srv/tftp/fw.bin.sgn >/dev/null
"$tool" encrypt --key /keys/signer --device /etc/handset/secd/device.key /tmp/upd/new \
  /srv/tftp/fw.bin.enc.sgn >/dev/null
"$tool" ctl --key /keys/root --version 1 --server 127.0.0.2 --signer /keys/signer.pub \
  "/srv/tftp/CTLQXN$mac.tlv" >/dev/null
chmod 644 /srv/tftp/*
/usr/sbin/in.tftpd -L -a 127.0.0.2:69 -s -u nobody /srv/tftp &
pids+=($!)
"$build/handset/secd/secd" 2>/dev/null &
pids+=($!)
for _ in $(seq 500); do [[ -S /tmp/secSrvrSock ]] && break; sleep 0.01; done

# A daemon of its own for each try: one that met a full disk waits for space.
startDaemon() {
  "$build/fetch_daemon/tftpClient" >/dev/null 2>&1 &
  daemon=$!
  for _ in $(seq 500); do grep -q "SIGCONT from $daemon" /var/log/init.log 2>/dev/null && return; sleep 0.01; done
  echo "update_space.sh: tftpClient did not come up" >&2
  exit 2
}
stopDaemon() {
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  daemon=
}
"$build/secd_reqApi/secd-request" ctl-update >/dev/null 2>&1 || true
startDaemon
"$build/secd_reqApi/secd-request" ctl-update >/dev/null
stopDaemon

# A fresh tmpfs with the old copy and free bytes beside it.
fresh() {
  umount "$mnt" 2>/dev/null || true
  mount -t tmpfs -o "size=$((size + $1)),mode=0755" tmpfs "$mnt"
  cp /tmp/upd/old "$mnt/fw.bin"
}

# Whether the variant (tftpfetch's option) lands with free bytes free.
lands() {
  local ok=1
  fresh "$1"
  startDaemon
  # shellcheck disable=SC2086 # the option is one word or none
  if timeout 120 "$build/fetch_client/tftpfetch" -q $2 fw.bin "$mnt/fw.bin" >/dev/null 2>&1 &&
     cmp -s "$mnt/fw.bin" /tmp/upd/new; then
    ok=0
  fi
  stopDaemon
  return $ok
}

# The least free space it lands with, by halving between none and three times the file.
least() {
  local lo=0 hi=$((3 * size)) mid
  lands "$hi" "$1" || { echo "-"; return; }
  while ((hi - lo > step)); do
    mid=$(((lo + hi) / 2 / step * step))
    if lands "$mid" "$1"; then hi=$mid; else lo=$mid; fi
  done
  echo "$hi"
}

# The most the tmpfs held beside the old copy while the variant landed with room to spare,
# sampled as fast as statvfs answers from just before the fetch starts until it ends.
peak() {
  fresh $((3 * size))
  startDaemon
  # shellcheck disable=SC2016,SC2086 # the program is Python's; the option is one word or none
  python3 -c '
import os, subprocess, sys
mnt = sys.argv[1]
def used():
    v = os.statvfs(mnt)
    return (v.f_blocks - v.f_bfree) * v.f_frsize
base = most = used()
fetch = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while fetch.poll() is None:
    most = max(most, used())
print(most - base)' "$mnt" timeout 120 "$build/fetch_client/tftpfetch" -q $1 fw.bin "$mnt/fw.bin"
  stopDaemon
}

echo "An update of $mib MiB onto a $mib MiB old copy in a tmpfs, through tftpfetch and the daemon:"
printf '  %-10s %22s %26s\n' variant "least free to land" "peak extra space used"
for v in plain:"" signed:-s encrypted:-e; do
  name=${v%%:*} opt=${v#*:}
  l=$(least "$opt")
  p=$(peak "$opt")
  if [[ $l == - ]]; then
    printf '  %-10s %22s %26s\n' "$name" "does not land" "-"
    continue
  fi
  awk -v n="$name" -v l="$l" -v p="$p" -v s="$size" 'BEGIN {
    printf "  %-10s %9.2f MiB (%4.2f x) %12.2f MiB (%4.2f x)\n", n, l / 1048576, l / s, p / 1048576, p / s }'
done
