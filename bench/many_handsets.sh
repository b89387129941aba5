#!/bin/bash
# N handsets (network namespaces on one bridge, behind one emulated link of a profile)
# fetch the same file from one tftpd-hpa and one atftpd at the same moment. Prints how
# many files arrived whole, how long it took (the last, and p50/p95 per fetch), how many
# data datagrams the servers sent against the number the files need, and the exit
# statuses. Each client in MANY_CLIENTS gets a storm of its own, fresh (nothing
# remembered), alternating MANY_RUNS times. Runs inside a handset sandbox (make bench).
#   many_handsets.sh [N] [PROFILE] [BYTES]     (100 good 1048576)
#   env: MANY_CLIENTS ("ours atftp16": atftp at blksize 1468 and window 16; "before": the
#        transfer program MANY_BEFORE, another build of ours), MANY_RUNS (1), MANY_TRACE
#        (a folder: each storm's datagram headers on both sides of the link, as pcap
#        files, and the exit status of each fetch), MANY_SERVERS ("hpa atftpd": the
#        servers each handset fetches from, one file from each)
set -euo pipefail
n=${1:-100}
profile=${2:-good}
size=${3:-$((1 << 20))}
here=$(cd "$(dirname "$0")/.." && pwd)
link=$here/handset/netem/emulated-link.sh
# shellcheck source=../handset/netem/netns.sh
source "$here/handset/netem/netns.sh"
atftpd=${ATFTPD:-}
dir=/tmp/many
mkdir -p /srv/tftp "$dir/out"
head -c "$size" /dev/urandom >/srv/tftp/many
chmod 644 /srv/tftp/many
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for ((i = 0; i < n; i++)); do ip netns del "h$i" 2>/dev/null || true; done
  "$link" down "$dir/link" >/dev/null 2>&1 || true
}
trap cleanup EXIT

"$link" up "$profile" "$dir/link"
srvmac=$(mac srv ve-s)
for ((i = 0; i < n; i++)); do
  addr=10.77.$((1 + i / 200)).$((10 + i % 200))
  ip netns add "h$i"
  ip link add "hv$i" type veth peer name eth0 netns "h$i"
  ip link set "hv$i" master br-h up
  in_ns "h$i" ip link set lo up
  in_ns "h$i" ip addr add "$addr/16" dev eth0
  in_ns "h$i" ip link set eth0 up
  mac=$(mac "h$i" eth0)
  # Static neighbours: thousands of ARP requests at the start would be a storm of their own.
  in_ns srv ip neigh replace "$addr" lladdr "$mac" dev ve-s
  in_ns "h$i" ip neigh replace 10.77.0.2 lladdr "$srvmac" dev eth0
  in_ns "h$i" ip neigh replace 10.77.0.3 lladdr "$srvmac" dev eth0
done
in_ns srv ip addr add 10.77.0.2/16 dev ve-s 2>/dev/null || true
in_ns srv ip route add 10.77.0.0/16 dev ve-s 2>/dev/null || true

storm() {  # client
in_ns srv nft delete table inet servers 2>/dev/null || true
in_ns srv nft -f "$here/bench/server_data.nft"
local client=$1 b1 b2
b1=$(drops tl-b)
b2=$(drops tl-a)
rm -rf /run/tftp "$dir/out" "$dir/t"
mkdir -p "$dir/out" "$dir/t"
local traces=()
if [[ -n ${MANY_TRACE:-} ]]; then
  mkdir -p "$MANY_TRACE"
  nsenter --net=/run/netns/srv tcpdump -i ve-s -s 64 -U -w "$MANY_TRACE/$client-$storms-srv.pcap" udp 2>/dev/null &
  traces+=($!)
  tcpdump -i br-h -s 64 -U -w "$MANY_TRACE/$client-$storms-handsets.pcap" udp 2>/dev/null &
  traces+=($!)
  sleep 1
fi
t0=$(date +%s%N)
fetches=()
for ((i = 0; i < n; i++)); do
  for s in "${servers[@]}"; do
    local cmd=(/sbin/tftp -s "$s" many "$dir/out/h$i-$s" 0)
    [[ $client == atftp16 ]] && cmd=(/usr/bin/atftp --option "blksize 1468" --option "windowsize 16"
      -g -r many -l "$dir/out/h$i-$s" "$s")
    [[ $client == before ]] && cmd=("$MANY_BEFORE" -s "$s" many "$dir/out/h$i-$s" 0)
    # shellcheck disable=SC2016 # the inner shell expands them, for each fetch
    in_ns "h$i" sh -c 'a=$(date +%s%N); "$@" >/dev/null 2>&1; rc=$?; b=$(date +%s%N)
      echo "$rc $(((b - a) / 1000000))" >"$0"' "$dir/t/h$i-$s" "${cmd[@]}" &
    fetches+=($!)
  done
done
for p in "${fetches[@]}"; do wait "$p" || true; done
t1=$(date +%s%N)
if ((${#traces[@]})); then
  sleep 1
  kill "${traces[@]}" 2>/dev/null || true
  wait "${traces[@]}" 2>/dev/null || true
  for f in "$dir"/t/*; do echo "$(basename "$f") $(cat "$f")"; done >"$MANY_TRACE/$client-$storms-status"
fi
storms=$((storms + 1))
local whole=0 failed
for f in "$dir"/out/*; do cmp -s "$f" /srv/tftp/many && whole=$((whole + 1)); done
failed=$(cat "$dir"/t/* | awk '$1 != 0' | wc -l)
blocks=$((size / 1468 + 1))
echo "$client: $n handsets, $profile link, $size bytes from each of ${#servers[@]} servers at once:" \
  "$whole of ${#fetches[@]} files whole, $failed fetches failed, last after $(((t1 - t0) / 1000000)) ms"
cat "$dir"/t/* | awk '{ s[$1]++ } END { printf "  exit statuses:"; for (k in s) printf " %s x%d", k, s[k]; print "" }'
if [[ $profile == *@* ]]; then  # the link's limit: every file's bytes at its rate
  awk -v ms=$(((t1 - t0) / 1000000)) -v bytes=$((n * size * ${#servers[@]})) -v rate="${profile#*@}" 'BEGIN {
    printf "  the link'"'"'s limit %.1f s: the last file after %.2f times it\n", bytes / rate, ms / 1000 / (bytes / rate) }'
fi
cat "$dir"/t/* | awk '{ print $2 }' | sort -n | awk '{ t[NR] = $1 } END {
  printf "  time per fetch: p50 %d ms, p95 %d ms, max %d ms\n", t[int((NR + 1) / 2)], t[int(NR * 0.95 + 0.999)], t[NR] }'
echo "  dropped in the link's queues: $(($(drops tl-b) - b1)) towards the handsets, $(($(drops tl-a) - b2)) towards the servers"
for name in "${names[@]}"; do
  sent=$(count "$name")
  awk -v s="$sent" -v need=$((blocks * n)) -v name="$name" 'BEGIN {
    printf "  %-9s data datagrams sent %d, the files need %d: %.3f times\n",
      name == "hpa" ? "tftpd-hpa" : name, s, need, s / need }'
done
}

# Datagrams the link's queues dropped (its taps' transmit queues): congestion, as at an
# access point, which each windowed fetch pays for with a window sent again.
drops() { ip -s link show "$1" | awk '/TX:/ { getline; print $4 }'; }
count() { in_ns srv nft list counter inet servers "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
servers=() names=()
if [[ " ${MANY_SERVERS:-hpa atftpd} " == *" hpa "* ]]; then
  in_ns srv /usr/sbin/in.tftpd -L -a 10.77.0.2:69 -s -u nobody /srv/tftp &
  pids+=($!)
  servers+=(10.77.0.2) names+=(hpa)
fi
if [[ " ${MANY_SERVERS:-hpa atftpd} " == *" atftpd "* && -n $atftpd && -x $atftpd ]]; then
  # atftpd waits with select(): a descriptor past FD_SETSIZE aborts it, so it gets no
  # more than that (with a higher limit inherited, a storm of 400 aborted it).
  in_ns srv prlimit --nofile=1024 "$atftpd" --daemon --no-fork --logfile /dev/null \
    --bind-address 10.77.0.3 --user nobody.nogroup --maxthread $((2 * n)) /srv/tftp &
  pids+=($!)
  servers+=(10.77.0.3) names+=(atftpd)
fi
sleep 0.5
storms=0
for ((r = 0; r < ${MANY_RUNS:-1}; r++)); do
  for c in ${MANY_CLIENTS:-ours atftp16}; do storm "$c"; done
done
