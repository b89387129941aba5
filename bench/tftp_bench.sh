#!/bin/bash
# Throughput of the transfer program against other TFTP clients on loopback. Runs inside
# a handset sandbox (make bench). Prints medians in MiB/s and the ratio of ours to the
# best other client at the same settings; it measures, it does not judge.
set -euo pipefail
runs=${BENCH_RUNS:-5}
atftpd=${ATFTPD:-}
ideal=${IDEAL:-}  # our engine writing nothing: what the file costs a fetch
conf=/etc/handset/platform.conf
mkdir -p /srv/tftp /etc/handset /tmp/out
head -c 1024 /dev/urandom >/srv/tftp/f1k
head -c $((1 << 20)) /dev/urandom >/srv/tftp/f1m
head -c $((30 << 20)) /dev/urandom >/srv/tftp/f30m
chmod 644 /srv/tftp/*
declare -A bytes=([f1k]=1024 [f1m]=$((1 << 20)) [f30m]=$((30 << 20)))

/usr/sbin/in.tftpd -L -a 127.0.0.2:69 -s -u nobody /srv/tftp &
if [[ -n $atftpd && -x $atftpd ]]; then
  "$atftpd" --daemon --no-fork --logfile /dev/null --bind-address 127.0.0.3 --user nobody.nogroup /srv/tftp &
fi
sleep 0.5

now() { date +%s%N; }
# median MiB/s of $runs runs of "$@" fetching $file into /tmp/out/f; "-" when it fails
measure() {
  local file=$1; shift
  local rates=() i t0 t1
  for ((i = 0; i < runs; i++)); do
    rm -f /tmp/out/f
    t0=$(now)
    if ! "$@" >/dev/null 2>&1 ||
      { [[ $1 != "$ideal" ]] && ! cmp -s /tmp/out/f "/srv/tftp/$file"; }; then
      echo "-"
      return
    fi
    t1=$(now)
    rates+=("$(awk -v b="${bytes[$file]}" -v ns=$((t1 - t0)) 'BEGIN { printf "%.2f", b / 1048576 / (ns / 1e9) }')")
  done
  printf '%s\n' "${rates[@]}" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

ours() {  # server file blksize windowsize
  { [[ $3 != default ]] && echo "tftp.blksize = $3"; [[ $4 != default ]] && echo "tftp.windowsize = $4"; true; } >$conf
  measure "$2" /sbin/tftp -s "$1" "$2" /tmp/out/f 0
}
# By full path: /usr/sbin/tftp is the handset's /sbin/tftp, that is ours.
hpa() { [[ $3 == default ]] || { echo "n/a"; return; }; measure "$2" /usr/bin/tftp -m binary "$1" -c get "$2" /tmp/out/f; }
atftp_() {
  local o=()
  [[ $3 != default ]] && o+=(--option "blksize $3")
  [[ $4 != default ]] && o+=(--option "windowsize $4")
  measure "$2" /usr/bin/atftp "${o[@]}" -g -r "$2" -l /tmp/out/f "$1"
}
bbox() {
  [[ $4 == default ]] || { echo "n/a"; return; }
  local o=(); [[ $3 != default ]] && o=(-b "$3")
  measure "$2" busybox tftp "${o[@]}" -g -r "$2" -l /tmp/out/f "$1"
}
ideal_() {
  [[ -x $ideal ]] || { echo "n/a"; return; }
  local b=$3 w=$4
  [[ $b == default ]] && b=1468
  [[ $w == default ]] && w=$(/sbin/tftp --help | sed -n 's/.*tftp.windowsize.*(\([0-9]*\)).*/\1/p')
  measure "$2" "$ideal" "$1" "$2" "$b" "$w"
}
curl_() {
  [[ $4 == default ]] || { echo "n/a"; return; }
  local o=(); [[ $3 != default ]] && o=(--tftp-blksize "$3")
  measure "$2" curl -s -o /tmp/out/f "${o[@]}" "tftp://$1/$2"
}

printf '%-9s %-5s %-8s %-6s %9s %9s %9s %9s %9s %9s %9s %9s\n' server file blksize window ours tftp-hpa \
  atftp busybox curl ideal ours/best ours/ideal
row() {  # server-name addr file blksize window
  local r_ours r_hpa r_at r_bb r_curl r_ideal best ratio ri
  r_ours=$(ours "$2" "$3" "$4" "$5")
  r_hpa=$(hpa "$2" "$3" "$4" "$5")
  r_at=$(atftp_ "$2" "$3" "$4" "$5")
  r_bb=$(bbox "$2" "$3" "$4" "$5")
  r_curl=$(curl_ "$2" "$3" "$4" "$5")
  r_ideal=$(ideal_ "$2" "$3" "$4" "$5")
  best=$(printf '%s\n' "$r_hpa" "$r_at" "$r_bb" "$r_curl" | grep -E '^[0-9.]+$' | sort -g | tail -1 || true)
  ratio=$(awk -v o="$r_ours" -v b="${best:-0}" 'BEGIN { if (o ~ /^[0-9.]+$/ && b > 0) printf "%.2f", o / b; else print "-" }')
  ri=$(awk -v o="$r_ours" -v b="$r_ideal" 'BEGIN { if (o ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.2f", o / b; else print "-" }')
  printf '%-9s %-5s %-8s %-6s %9s %9s %9s %9s %9s %9s %9s %9s\n' "$1" "$3" "$4" "$5" "$r_ours" "$r_hpa" "$r_at" \
    "$r_bb" "$r_curl" "$r_ideal" "$ratio" "$ri"
}
for f in f1k f1m f30m; do
  for b in default 1468 65464; do row tftpd-hpa 127.0.0.2 "$f" "$b" default; done
done
if [[ -n $atftpd && -x $atftpd ]]; then
  for f in f1m f30m; do
    for w in 16 32; do row atftpd 127.0.0.3 "$f" 1468 "$w"; done
  done
fi

# Ceiling: the same 30 MiB over loopback TCP with 256 KiB buffers.
rates=()
for ((i = 0; i < runs; i++)); do
  rm -f /tmp/out/f
  socat -u TCP-LISTEN:9000,reuseaddr,rcvbuf=262144 OPEN:/tmp/out/f,creat &
  listener=$!
  sleep 0.2
  t0=$(now)
  socat -u FILE:/srv/tftp/f30m TCP:127.0.0.1:9000,sndbuf=262144
  wait $listener
  t1=$(now)
  rates+=("$(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.2f", 30 / (ns / 1e9) }')")
done
echo "ceiling: loopback TCP (socat, 256 KiB buffers), 30 MiB: $(printf '%s\n' "${rates[@]}" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }') MiB/s"
echo "medians of $runs runs; ours at its defaults is blksize 1468, windowsize $(/sbin/tftp --help | sed -n 's/.*tftp.windowsize.*(\([0-9]*\)).*/\1/p') (tftpd-hpa takes no window)"
