#!/bin/bash
# Throughput across emulated WLAN links (handset/netem/emulated-link.sh): ours at its
# defaults against other clients at their defaults and their best settings, and the
# ideal client (our protocol engine, writing nothing). Medians of alternating runs, in
# MiB/s, bytes checked. Runs inside a handset sandbox (make bench); it measures, it
# does not judge.
#   env: BENCH_RUNS (5), BENCH_PROFILES ("good typical poor"), BENCH_CAP (s per run, 15),
#        BENCH_CLIENTS (all), ATFTPD, IDEAL (the ideal client), BENCH_SMALL (fetches per
#        run of a 1 KiB row, the median one counting, 10), BENCH_BEFORE (another build's
#        transfer program, run beside ours as "bcold" and "bwarm"), BENCH_ROWS (only
#        the rows whose "profile server file" matches this extended regex)
# Ours remembers each server's path between fetches, as a handset does: "cold" starts
# each run from nothing (a handset's first fetch after a boot, the record being under
# /run), "warm" is the fetch right after it, with the record the cold one left. The
# ideal client asks the window it is given, fixed, and remembers nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
link=$here/handset/netem/emulated-link.sh
# shellcheck source=../handset/netem/netns.sh
source "$here/handset/netem/netns.sh"
runs=${BENCH_RUNS:-5}
cap=${BENCH_CAP:-15}
atftpd=${ATFTPD:-}
ideal=${IDEAL:-}
conf=/etc/handset/platform.conf
mkdir -p /srv/tftp /etc/handset /tmp/out
: >"$conf"
declare -A bytes=([f1k]=1024 [f256k]=$((256 << 10)) [f1m]=$((1 << 20)) [f10m]=$((10 << 20)))
for f in "${!bytes[@]}"; do head -c "${bytes[$f]}" /dev/urandom >"/srv/tftp/$f"; done
chmod 644 /srv/tftp/*
ours_window=$(/sbin/tftp --help | sed -n '/tftp.windowsize/,/([0-9]*)/p' | sed -n 's/.*(\([0-9]*\)).*/\1/p' | head -1)

# Microseconds on the shell's own clock: no process started to read it.
now_us() { echo "${EPOCHREALTIME/./}"; }

# One run of a client: the rate, "-" when it failed, "slow" past the cap. A run of a
# 1 KiB row is BENCH_SMALL fetches one after another, each timed alone (a cold one
# after its record is removed) and every one compared, its rate that of the median
# fetch: a single fetch is over in a few round trips, within the link's jitter, and one
# lost datagram in a batch would weigh a time-out in a sum.
once() {
  local file=$1 client=$2 t0 t1 rc=0 k n=1 times=()
  shift 2
  [[ $file == f1k ]] && n=$small
  for ((k = 0; k < n; k++)); do
    rm -f /tmp/out/f
    [[ $client == cold || $client == bcold ]] && rm -rf /run/tftp
    t0=$(now_us)
    timeout "$cap" "$@" >/dev/null 2>&1 || rc=$?
    t1=$(now_us)
    if ((rc == 124)); then echo slow; return; fi
    # The ideal client writes nothing; for the others the bytes must be right.
    if ((rc != 0)) || { [[ $1 != "$ideal" ]] && ! cmp -s /tmp/out/f "/srv/tftp/$file"; }; then
      echo "-"
      return
    fi
    times+=($((t1 - t0)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v b="${bytes[$file]}" '{ t[NR] = $1 }
    END { printf "%.3f", b / 1048576 / (t[int((NR + 1) / 2)] / 1e6) }'
}

small=${BENCH_SMALL:-10}
before=${BENCH_BEFORE:-}
default_clients="cold warm hpa atftp atftp+ atftp32 busybox busybox+ curl curl+ ideal"
[[ -n $before ]] && default_clients="bcold bwarm $default_clients"
read -r -a clients <<<"${BENCH_CLIENTS:-$default_clients}"
ours() { [[ $1 == cold || $1 == warm || $1 == bcold || $1 == bwarm ]]; }
# The command of a client for server address $1 and file $2; empty when it has none.
command_of() {
  local c=$1 addr=$2 file=$3
  case $c in
    cold | warm) echo /sbin/tftp -s "$addr" "$file" /tmp/out/f 0 ;;
    bcold | bwarm) [[ -x $before ]] && echo "$before" -s "$addr" "$file" /tmp/out/f 0 ;;
    hpa) echo /usr/bin/tftp -m binary "$addr" -c get "$file" /tmp/out/f ;;
    atftp) echo /usr/bin/atftp -g -r "$file" -l /tmp/out/f "$addr" ;;
    atftp+) echo /usr/bin/atftp --option "'blksize 1468'" --option "'windowsize 64'" \
      -g -r "$file" -l /tmp/out/f "$addr" ;;
    atftp32) echo /usr/bin/atftp --option "'blksize 1468'" --option "'windowsize 32'" \
      -g -r "$file" -l /tmp/out/f "$addr" ;;
    busybox) echo busybox tftp -g -r "$file" -l /tmp/out/f "$addr" ;;
    busybox+) echo busybox tftp -b 1468 -g -r "$file" -l /tmp/out/f "$addr" ;;
    curl) echo curl -s -o /tmp/out/f "tftp://$addr/$file" ;;
    curl+) echo curl -s -o /tmp/out/f --tftp-blksize 1468 "tftp://$addr/$file" ;;
    ideal) [[ -x $ideal ]] && echo "$ideal" "$addr" "$file" 1468 "$ours_window" ;;
  esac
}

median() { tr ' ' '\n' | grep -E '^[0-9.]+$' | sort -g | awk '{ a[NR] = $1 } END { if (NR) print a[int((NR + 1) / 2)] }'; }

# A row: alternating runs of every client on one server and file.
row() {  # profile server-name addr file
  local profile=$1 sname=$2 addr=$3 file=$4 r c cmd v
  [[ -z ${BENCH_ROWS:-} || "$profile $sname $file" =~ $BENCH_ROWS ]] || return 0
  declare -A got=() state=()
  for ((r = 0; r < runs; r++)); do
    for c in "${clients[@]}"; do
      [[ ${state[$c]:-} == "done" ]] && continue
      cmd=$(command_of "$c" "$addr" "$file")
      if [[ -z $cmd ]]; then state[$c]="done"; got[$c]="n/a"; continue; fi
      v=$(eval "once $file $c $cmd")
      case $v in
        slow) state[$c]="done"; got[$c]="<$(awk -v b="${bytes[$file]}" -v s="$cap" 'BEGIN { printf "%.3f", b / 1048576 / s }')" ;;
        -) state[$c]="done"; got[$c]="-" ;;
        *) got[$c]="${got[$c]:-} $v" ;;
      esac
    done
  done
  local out=() best=0 bound=0 i
  for c in "${clients[@]}"; do
    v=${got[$c]:-}
    if [[ $v =~ ^\ ?[0-9] ]]; then v=$(median <<<"$v"); fi
    got[$c]=$v
    out+=("$v")
    # A client past the cap counts with the bound it stayed under.
    { ours "$c" || [[ $c == ideal ]]; } && continue
    if [[ $v =~ ^[0-9.]+$ ]]; then
      best=$(awk -v a="$best" -v b="$v" 'BEGIN { print (b > a ? b : a) }')
    elif [[ $v =~ ^\<[0-9.]+$ ]]; then
      bound=$(awk -v a="$bound" -v b="${v#<}" 'BEGIN { print (b > a ? b : a) }')
    fi
  done
  i=${got[ideal]:-}
  # When the fastest other client is one past the cap, ours is at least that ratio.
  ratio() {  # ours against: best and its bound, or one figure
    awk -v o="$1" -v b="$2" -v u="${3:-0}" 'BEGIN {
      if (o !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/) { print "-"; exit }
      if (u > b) printf ">%.2f", o / u; else if (b > 0) printf "%.2f", o / b; else print "-" }'
  }
  printf '%-8s %-9s %-5s' "$profile" "$sname" "$file"
  printf ' %9s' "${out[@]}"
  printf ' %9s %9s %9s' "$(ratio "${got[cold]:-}" "$best" "$bound")" \
    "$(ratio "${got[warm]:-}" "$best" "$bound")" "$(ratio "${got[warm]:-}" "$i")"
  if [[ -n $before ]]; then
    printf ' %9s %9s' "$(ratio "${got[bcold]:-}" "$best" "$bound")" \
      "$(ratio "${got[bwarm]:-}" "$best" "$bound")"
  fi
  echo
}

started=$(now_us)
echo "MiB/s, medians of $runs alternating runs (a 1 KiB run: the median of $small fetches in a row);"
echo "'+': blksize 1468 (atftp also window 64, atftp32 32); '<X': a run passed the ${cap} s cap;"
echo "ideal: our engine at a fixed window, writing nothing; best: the fastest other client"
[[ -n $before ]] && echo "bcold, bwarm: $before"
printf '%-8s %-9s %-5s' profile server file
printf ' %9s' "${clients[@]}"
printf ' %9s %9s %9s' cold/best warm/best warm/ideal
[[ -n $before ]] && printf ' %9s %9s' bcold/best bwarm/best
echo
for profile in ${BENCH_PROFILES:-good typical poor}; do
  "$link" up "$profile" /tmp/link | sed 's/^/# /'
  rm -rf /run/tftp /run/tftp-ideal
  # TCP across the same link, for scale: what a stream gets of it.
  if command -v iperf3 >/dev/null; then
    in_ns srv iperf3 -s -1 -B 10.77.0.2 >/dev/null 2>&1 &
    sleep 0.3
    iperf3 -c 10.77.0.2 -t 5 -f M 2>/dev/null | awk '/receiver/ { print "# iperf3 TCP: " $7 " MiB/s" }' || true
    wait 2>/dev/null || true
  fi
  in_ns srv /usr/sbin/in.tftpd -L -a 10.77.0.2:69 -s -u nobody /srv/tftp &
  hpa_pid=$!
  at_pid=
  if [[ -n $atftpd && -x $atftpd ]]; then
    in_ns srv "$atftpd" --daemon --no-fork --logfile /dev/null --bind-address 10.77.0.3 \
      --user nobody.nogroup /srv/tftp &
    at_pid=$!
  fi
  sleep 0.5
  # Lock-step servers move a block per round trip whatever the file: the poor link
  # gets a smaller file from tftpd-hpa, so that a row stays within minutes.
  hpa_files="f1k f1m"
  at_files="f1k f1m f10m"
  [[ $profile == poor ]] && hpa_files="f1k f256k" && at_files="f1k f1m"
  for f in $hpa_files; do row "$profile" tftpd-hpa 10.77.0.2 "$f"; done
  if [[ -n $at_pid ]]; then
    for f in $at_files; do row "$profile" atftpd 10.77.0.3 "$f"; done
  fi
  kill "$hpa_pid" $at_pid 2>/dev/null || true
  wait 2>/dev/null || true
  "$link" down /tmp/link
done
echo "link_bench: $(( ($(now_us) - started) / 1000000 )) s"
