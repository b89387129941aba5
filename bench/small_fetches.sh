#!/bin/bash
# Small fetches across an emulated link (typical by default): N fetches of a 1 KiB file
# by the transfer program alone and N through tftpfetch and the daemon, from tftpd-hpa,
# one after another as a handset makes them. Prints p50, p99 and max per way and how
# many took over 500 ms: a lost request or option acknowledgement costs the time-out the
# first exchange waits. Runs inside a handset sandbox (make bench).
#   small_fetches.sh BUILD_DIR [PROFILE] [N]     (typical 300)
set -euo pipefail
build=$(cd "${1:?usage: small_fetches.sh BUILD_DIR [PROFILE] [N]}" && pwd)
profile=${2:-typical}
n=${3:-300}
here=$(cd "$(dirname "$0")/.." && pwd)
link=$here/handset/netem/emulated-link.sh
# shellcheck source=../handset/netem/netns.sh
source "$here/handset/netem/netns.sh"
[[ ${HANDSET_SANDBOX:-} == 1 ]] || { echo "small_fetches.sh: run me inside handset-sandbox" >&2; exit 2; }
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$link" down /tmp/small-link >/dev/null 2>&1 || true
}
trap cleanup EXIT
"$link" up "$profile" /tmp/small-link | sed 's/^/# /'
mkdir -p /srv/tftp /tmp/small /etc/handset/secd
head -c 1024 /dev/urandom >/srv/tftp/s
chmod 644 /srv/tftp/s
nsenter --net=/run/netns/srv /usr/sbin/in.tftpd -L -a 10.77.0.2:69 -s -u nobody /srv/tftp &
pids+=($!)
"$build/handset/secd/secd-tool" genkey /tmp/small/root >/dev/null
"$build/handset/secd/secd-tool" genkey --device /etc/handset/secd/device.key >/dev/null
cp /tmp/small/root.pub /etc/handset/secd/root.pub
printf 'root_key = /etc/handset/secd/root.pub\ndevice_key = /etc/handset/secd/device.key\nstate_dir = /etc/handset/secd\n' \
  >/etc/handset/secd.conf
printf 'network.readable = yes\nnetwork.first_pair = 10.77.0.2\nsyslog.trace_level = 3\n' \
  >/etc/handset/platform.conf
"$build/handset/secd/secd" 2>/dev/null &
pids+=($!)
for _ in $(seq 500); do [[ -S /tmp/secSrvrSock ]] && break; sleep 0.01; done
"$build/fetch_daemon/tftpClient" >/dev/null 2>&1 &
daemon=$!
pids+=("$daemon")
for _ in $(seq 500); do grep -q "SIGCONT from $daemon" /var/log/init.log 2>/dev/null && break; sleep 0.01; done
sleep 0.3

# One way, n times: the milliseconds of each fetch that arrived whole.
way() {
  local i a b
  for ((i = 0; i < n; i++)); do
    rm -f /tmp/small/f
    a=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    b=$(date +%s%N)
    cmp -s /tmp/small/f /srv/tftp/s && echo $(((b - a) / 1000)) || echo failed
  done
}
report() {
  { grep -c failed "$2" || true; } | awk -v w="$1" '{ if ($1) printf "  %s: %d failed\n", w, $1 }'
  { grep -v failed "$2" || true; } | sort -n | awk -v w="$1" '{ t[NR] = $1 / 1000; if (t[NR] > 500) slow++ } END {
    printf "  %-32s p50 %6.1f ms, p99 %6.1f ms (%.2f times p50), max %6.1f ms, %d over 500 ms\n", w,
      t[int((NR + 1) / 2)], t[int(NR * 0.99 + 0.999)], t[int(NR * 0.99 + 0.999)] / t[int((NR + 1) / 2)],
      t[NR], slow }'
}
way /sbin/tftp -s 10.77.0.2 s /tmp/small/f 0 >/tmp/small/alone
way "$build/fetch_client/tftpfetch" -q s /tmp/small/f >/tmp/small/daemon
echo "$n fetches of 1 KiB from tftpd-hpa, $profile link, one after another:"
report "the transfer program alone:" /tmp/small/alone
report "through tftpfetch and the daemon:" /tmp/small/daemon
