#!/bin/bash
# One handset of the fleet benchmark (bench/fleet.sh), inside a handset sandbox of its
# own: takes the link the benchmark moves into its namespace, starts its daemon, waits
# for the word, fetches one file through the daemon and reports to the shared folder.
#   fleet_handset.sh BUILD_DIR RESULTS INDEX ADDRESS FILE
set -u
build=$1 results=$2 i=$3 addr=$4 file=$5
say() {
  local what=$1
  shift
  echo "$*" >"$results/$i.$what.tmp" && mv "$results/$i.$what.tmp" "$results/$i.$what"
}
waitfor() {  # bounded: $2 tenths of a second for file $1
  local n
  for ((n = 0; n < $2 * 10; n++)); do [[ -e $1 ]] && return 0; sleep 0.01; done
  return 1
}
# The link the benchmark moves in, named after us.
for ((n = 0; n < 3000; n++)); do ip link show "f$i" >/dev/null 2>&1 && break; sleep 0.01; done
ip link set "f$i" name eth0 || { say failed "no link"; exit 1; }
ip addr add "$addr/16" dev eth0
ip link set eth0 up
ip neigh replace 10.77.0.2 lladdr "$(cat "$results/srvmac")" dev eth0
ip neigh replace 10.77.0.3 lladdr "$(cat "$results/srvmac")" dev eth0
mkdir -p /etc/handset /tmp/out
cat >/etc/handset/platform.conf <<CONF
network.readable = yes
network.first_pair = 10.77.0.2 10.77.0.3
syslog.trace_level = 3
CONF
cat "$results/conf" >>/etc/handset/platform.conf
# Its security daemon, with the benchmark's keys and no CTL: plain fetches.
mkdir -p /etc/handset/secd
cp "$results/keys/root.pub" "$results/keys/device.key" /etc/handset/secd/
printf 'root_key = /etc/handset/secd/root.pub\ndevice_key = /etc/handset/secd/device.key\nstate_dir = /etc/handset/secd\n' \
  >/etc/handset/secd.conf
"$build/handset/secd/secd" &
for ((n = 0; n < 500; n++)); do [[ -S /tmp/secSrvrSock ]] && break; sleep 0.01; done
"$build/fetch_daemon/tftpClient" &
daemon=$!
for ((n = 0; n < 500; n++)); do
  grep -q "SIGCONT from $daemon" /var/log/init.log 2>/dev/null && break
  sleep 0.01
done
say ready ok
waitfor "$results/go" 1200 || { say failed "no start"; exit 1; }
t0=$(date +%s%N)
"$build/fetch_client/tftpfetch" -q "$file" "/tmp/out/f" >/tmp/fetch.out 2>&1
rc=$?
t1=$(date +%s%N)
status=0
((rc == 0)) || status=$(sed -n 's/.*status \([0-9]*\).*/\1/p' /tmp/fetch.out | head -1)
cmp -s /tmp/out/f "$results/$file" && whole=1 || whole=0
# Which servers it fetched from: the transfer program remembers each path it measured.
servers=
for r in /run/tftp/*-69; do [[ -e $r ]] && servers+="$(basename "$r" -69) "; done
# The time it took, and when it ended on the wall clock the benchmark reads too.
say "done" "$rc ${status:-?} $whole $(((t1 - t0) / 1000000)) $((t1 / 1000000)) $servers"
# Once the storm is over: is the daemon alive and answering?
waitfor "$results/end" 3000
alive=0
kill -0 "$daemon" 2>/dev/null && timeout 5 "$build/fetch_client/tftpfetch" --server 0 >/dev/null 2>&1 && alive=1
say alive "$alive"
kill "$daemon" 2>/dev/null
wait "$daemon" 2>/dev/null
exit 0
