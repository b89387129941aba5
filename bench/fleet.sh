#!/bin/bash
# The fleet: N handsets, each a handset sandbox of its own with its daemon and transfer
# program, behind one emulated link (delay, loss and optionally a bandwidth limit) to two
# servers (tftpd-hpa at 10.77.0.2 first, atftpd at 10.77.0.3 second); every handset
# asks its daemon for one file at the same moment. Half fetch SMALL bytes, half LARGE.
# Optionally the first server is stopped once a third of the handsets have finished, so
# the rest fail over. Prints files whole / N, the statuses, p50/p95/max time, data
# datagrams sent per block needed by each server, and daemons alive afterwards. Runs
# inside a handset sandbox (make bench); measures, judges nothing.
#   fleet.sh BUILD_DIR [N] [PROFILE] [STOP]     (100 good none)
# PROFILE as emulated-link.sh takes it (good@2500000: 2.5 MB/s each way). STOP: none;
# stop (SIGSTOP: silent); kill (port unreachable); blackhole (datagrams dropped).
# env: FLEET_SMALL (65536), FLEET_LARGE (1048576), FLEET_CAP (s, 600), FLEET_CONF (extra
# platform.conf lines for the transfer program, e.g. "tftp.timeout_ms = 300"), FLEET_TFTP
# (another build of the transfer program, to compare)
set -euo pipefail
build=$(cd "${1:?usage: fleet.sh BUILD_DIR [N] [PROFILE] [STOP]}" && pwd)
n=${2:-100}
profile=${3:-good}
stop=${4:-none}
small=${FLEET_SMALL:-65536}
large=${FLEET_LARGE:-1048576}
cap=${FLEET_CAP:-600}
here=$(cd "$(dirname "$0")/.." && pwd)
link=$here/handset/netem/emulated-link.sh
box=$build/handset/sandbox/handset-sandbox
atftpd=${ATFTPD:-$build/tools/atftpd/usr/sbin/atftpd}
# shellcheck source=../handset/netem/netns.sh
source "$here/handset/netem/netns.sh"
[[ ${HANDSET_SANDBOX:-} == 1 ]] || { echo "fleet.sh: run me inside handset-sandbox" >&2; exit 2; }
res=/tmp/fleet
rm -rf "$res"
mkdir -p "$res" /srv/tftp
head -c "$small" /dev/urandom >/srv/tftp/small
head -c "$large" /dev/urandom >/srv/tftp/large
chmod 644 /srv/tftp/small /srv/tftp/large
cp /srv/tftp/small /srv/tftp/large "$res/"
printf '%s\n' "${FLEET_CONF:-}" >"$res/conf"
mkdir -p "$res/keys"
"$build/handset/secd/secd-tool" genkey "$res/keys/root" >/dev/null
"$build/handset/secd/secd-tool" genkey --device "$res/keys/device.key" >/dev/null
boxes=() servers=() held=()
cleanup() {
  touch "$res/go" "$res/end"
  for p in "${boxes[@]}" "${servers[@]}" "${held[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${servers[@]}" "${held[@]}"; do kill -CONT "$p" 2>/dev/null || true; done
  for p in "${boxes[@]}" "${servers[@]}"; do wait "$p" 2>/dev/null || true; done
  "$link" down "$res/link" >/dev/null 2>&1 || true
}
trap cleanup EXIT
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# How many handsets have reported $1.
reports() {
  local f c=0
  for f in "$res"/*."$1"; do [[ -e $f ]] && c=$((c + 1)); done
  echo "$c"
}

"$link" up "$profile" "$res/link" | sed 's/^/# /'
mac srv ve-s >"$res/srvmac"
in_ns srv ip route add 10.77.0.0/16 dev ve-s 2>/dev/null || true
in_ns srv nft -f "$here/bench/server_data.nft"
# nsenter becomes the server: its pid is the server's, its children the transfers.
nsenter --net=/run/netns/srv /usr/sbin/in.tftpd -L -a 10.77.0.2:69 -s -u nobody /srv/tftp &
servers+=($!)
hpa=$!
nsenter --net=/run/netns/srv "$atftpd" --daemon --no-fork --logfile /dev/null --bind-address 10.77.0.3 \
  --user nobody.nogroup --maxthread $((n + 16)) /srv/tftp &
servers+=($!)

# The handsets: a sandbox each; its link is moved into its namespace once it stands.
for ((i = 0; i < n; i++)); do
  addr=10.77.$((1 + i / 200)).$((10 + i % 200))
  file=small
  ((i % 2)) && file=large
  ip link add "hv$i" type veth peer name "f$i"
  ip link set "hv$i" master br-h up
  "$box" --tftp "${FLEET_TFTP:-$build/handset/tftp/tftp}" --keep "$here" --keep "$build" --share "$res" -- \
    "$here/bench/fleet_handset.sh" "$build" "$res" "$i" "$addr" "$file" >"$res/$i.log" 2>&1 &
  boxes+=($!)
  # Once the sandbox has its own network namespace (bounded).
  for ((k = 0; k < 500; k++)); do
    [[ $(readlink "/proc/$!/ns/net" 2>/dev/null) != "$(readlink /proc/self/ns/net)" ]] && break
    sleep 0.01
  done
  ip link set "f$i" netns "$!"
done
# Every daemon ready (bounded), the servers' neighbours static: an ARP storm at the start
# would be a storm of its own.
deadline=$(($(now_ms) + 120000))
while (($(reports ready) + $(reports failed) < n)); do
  (($(now_ms) < deadline)) || break
  sleep 0.1
done
for ((i = 0; i < n; i++)); do
  addr=10.77.$((1 + i / 200)).$((10 + i % 200))
  m=$(nsenter --net="/proc/${boxes[$i]}/ns/net" ip -o link show eth0 | sed -n 's|.*link/ether \([0-9a-f:]*\).*|\1|p')
  [[ -n $m ]] && in_ns srv ip neigh replace "$addr" lladdr "$m" dev ve-s
done
ready=$(reports ready)

t0=$(now_ms)
touch "$res/go"
stopped='' stopped_at=''
deadline=$((t0 + cap * 1000))
while :; do
  finished=$(($(reports "done") + $(reports failed)))
  ((finished >= n)) && break
  (($(now_ms) < deadline)) || break
  if [[ $stop != none && -z $stopped ]] && ((finished * 3 >= n)); then
    stopped_at=$(now_ms)
    stopped=$((stopped_at - t0))
    # The server and the transfers it has forked, by pid.
    mapfile -t held < <(echo "$hpa"; pgrep -P "$hpa")
    case $stop in
      stop) kill -STOP "${held[@]}" 2>/dev/null || true ;;
      kill) kill -KILL "${held[@]}" 2>/dev/null || true ;;
      blackhole) in_ns srv nft add rule inet servers out ip saddr 10.77.0.2 drop ;;
    esac
  fi
  sleep 0.05
done
t1=$(now_ms)
touch "$res/end"
deadline=$(($(now_ms) + 60000))
while (($(reports alive) < $(reports "done"))); do
  (($(now_ms) < deadline)) || break
  sleep 0.1
done

count() { in_ns srv nft list counter inet servers "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
drops() { ip -s link show "$1" | awk '/TX:/ { getline; print $4 }'; }
sent_hpa=$(count hpa)
sent_at=$(count atftpd)
cat "$res"/*.done 2>/dev/null >"$res/all" || true
awk -v n="$n" -v ready="$ready" -v small="$small" -v large="$large" -v took=$((t1 - t0)) \
  -v hpa="$sent_hpa" -v at="$sent_at" -v stop="$stop" -v stopped="${stopped:-}" \
  -v profile="$profile" -v alive="$(cat "$res"/*.alive 2>/dev/null | grep -c '^1$' || true)" \
  -v dh="$(drops tl-b)" -v ds="$(drops tl-a)" '
  function blocks(bytes) { return int(bytes / 1468) + 1 }
  {
    done++; whole += $3; st[$2]++
  }
  END {
    printf "%d handsets through their daemons, %s link, %s at once (%d ready)%s:\n", n, profile,
      "half " small " bytes, half " large, ready,
      stop == "none" ? "" : ", first server " (stop == "kill" ? "killed" : stop == "stop" ? "stopped" : "blackholed") (stopped == "" ? " (never reached)" : " at " stopped " ms")
    printf "  files whole %d / %d; last after %d ms\n", whole, n, took
    printf "  statuses:"; for (s in st) printf " %s x%d", s, st[s]; printf "\n"
    printf "  dropped in the link queues: %d towards the handsets, %d towards the servers\n", dh, ds
    printf "  daemons alive and answering afterwards: %d / %d\n", alive, done
  }' "$res/all"
awk '{ print $4 }' "$res/all" | sort -n | awk '{ t[NR] = $1 } END {
  if (NR) printf "  time per fetch: p50 %d ms, p95 %d ms, max %d ms\n", t[int((NR + 1) / 2)],
    t[int(NR * 0.95 + 0.999)], t[NR] }'
# The handsets that failed over: how long after the stop they finished, both ends read on
# the wall clock every sandbox shares (a fetch's own time starts at its own start).
if [[ -n $stopped ]]; then
  awk -v at="$stopped_at" '$6 != "" && $7 != "" { k++; d = $5 - at; if (d > m) m = d }
    END { if (k) printf "  %d handsets failed over; the last reached status 0 %d ms after the stop\n", k, m }' "$res/all"
  awk -v at="$stopped_at" '{ d = $5 - at; if (d > m) m = d } END { if (NR) printf "  the last handset ended %d ms after the stop\n", m }' "$res/all"
fi
# Blocks needed by each server: the files it delivered (a handset that measured the
# second server's path failed over to it).
need_hpa=0 need_at=0 bytes=0
for f in "$res"/*.done; do
  [[ -e $f ]] || continue
  i=$(basename "$f" .done)
  read -r _ _ _ _ _ svs <"$f" || true
  sz=$small
  ((i % 2)) && sz=$large
  b=$((sz / 1468 + 1))
  bytes=$((bytes + sz))
  if [[ " ${svs:-} " == *" 10.77.0.3 "* ]]; then need_at=$((need_at + b)); else need_hpa=$((need_hpa + b)); fi
done
awk -v h="$sent_hpa" -v a="$sent_at" -v nh="$need_hpa" -v na="$need_at" -v bytes="$bytes" \
  -v took=$((t1 - t0)) -v profile="$profile" 'BEGIN {
  printf "  tftpd-hpa sent %d data datagrams for %d blocks delivered: %.2f per block%s\n", h, nh, nh ? h / nh : 0,
    na ? " (fetches cut off count as waste)" : ""
  printf "  atftpd    sent %d data datagrams for %d blocks delivered: %.2f per block\n", a, na, na ? a / na : 0
  if (profile ~ /@/) {
    split(profile, p, "@")
    printf "  the link carries the %d bytes in %.1f s; the last file came after %.1f s: %.2f times\n",
      bytes, bytes / p[2], took / 1000, (took / 1000) / (bytes / p[2])
  }
}'
