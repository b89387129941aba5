#!/bin/bash
# An emulated WLAN link between this network namespace (the handset, 10.77.0.1) and a
# new one for the servers ("srv": 10.77.0.2 and 10.77.0.3), with the delay, jitter and
# loss of a profile. The kernel here has no netem, so the link runs through a VDE hub
# and wirefilter, delaying both ways: handset -> br-h -> tap tl-a -> vde_switch ->
# wirefilter -> tap tl-b -> br-s -> veth -> srv. Only inside a handset sandbox.
#
#   emulated-link.sh up PROFILE DIR   builds the link, checks it with ping, prints
#                                     "link PROFILE: rtt R ms, loss L %"
#   emulated-link.sh down DIR         ends what up started (by pid) and removes it
# PROFILE: good (2 +- 0.5 ms one way, 0 % loss), typical (5 +- 2, 1 %),
# poor (20 +- 5, 3 %), or MS+JITTER/LOSS; PROFILE@RATE also limits each way to RATE
# bytes per second, as a busy access point does, with a queue of a fifth of a second
# that drops what does not fit. Run a server in it: nsenter --net=/run/netns/srv CMD.
set -euo pipefail

die() { echo "emulated-link: $*" >&2; exit 1; }
# shellcheck source=netns.sh
source "$(dirname "$0")/netns.sh"
[[ ${HANDSET_SANDBOX:-} == 1 && -e /run/handset-sandbox ]] || die "only inside a handset sandbox"

profile() {
  case $1 in
    good) echo "2+0.5 0" ;;
    typical) echo "5+2 1" ;;
    poor) echo "20+5 3" ;;
    *+*/*) echo "${1%/*} ${1#*/}" ;;
    *) die "unknown profile '$1' (good, typical, poor or MS+JITTER/LOSS)" ;;
  esac
}

down() {
  local dir=$1 pid
  if [[ -f $dir/pids ]]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$dir/pids"
    # bounded: a second for everything started to end
    for _ in $(seq 20); do
      local alive=0
      while read -r pid; do kill -0 "$pid" 2>/dev/null && alive=1; done <"$dir/pids"
      ((alive)) || break
      sleep 0.05
    done
    rm -f "$dir/pids"
  fi
  rm -f "$dir/wf.in"
  ip link del br-h 2>/dev/null || true
  ip link del tl-a 2>/dev/null || true
  ip link del tl-b 2>/dev/null || true
  ip link del br-s 2>/dev/null || true
  ip link del ve-h 2>/dev/null || true
  ip netns del srv 2>/dev/null || true
}

up() {
  local name=$1 dir=$2 delay loss rate='' limit=()
  if [[ $name == *@* ]]; then
    rate=${name#*@}
    name=${name%@*}
    [[ $rate =~ ^[0-9]+$ && $rate -gt 0 ]] || die "rate '$rate' is not bytes per second"
    limit=(-b "$rate" -c $((rate / 5)))
  fi
  read -r delay loss <<<"$(profile "$name")"
  mkdir -p "$dir"
  down "$dir"
  ip link set lo up
  ip netns add srv
  in_ns srv ip link set lo up
  ip tuntap add dev tl-a mode tap
  ip tuntap add dev tl-b mode tap
  ip link add br-h type bridge
  ip link add br-s type bridge
  ip link add ve-h type veth peer name ve-s netns srv
  ip link set tl-a master br-h
  ip link set tl-b master br-s
  ip link set ve-h master br-s
  for l in tl-a tl-b br-h br-s ve-h; do ip link set "$l" up; done
  ip addr add 10.77.0.1/24 dev br-h
  in_ns srv ip addr add 10.77.0.2/24 dev ve-s
  in_ns srv ip addr add 10.77.0.3/24 dev ve-s
  in_ns srv ip link set ve-s up

  vde_switch --daemon --hub --tap tl-a --sock "$dir/sw" --pidfile "$dir/sw.pid" \
    </dev/null >"$dir/sw.log" 2>&1
  for _ in $(seq 50); do [[ -s $dir/sw.pid && -e $dir/sw/ctl ]] && break; sleep 0.02; done
  cat "$dir/sw.pid" >>"$dir/pids"
  # wirefilter ends with its standard input: a sleep holds it open through a FIFO. Both
  # are started here, so their pids are the ones kept (setsid: a session of their own,
  # as the switch has; without job control neither leads a group, so setsid forks none).
  rm -f "$dir/wf.in" && mkfifo -m 0600 "$dir/wf.in"
  setsid sleep infinity >"$dir/wf.in" </dev/null 2>/dev/null &
  echo "$!" >>"$dir/pids"
  setsid wirefilter -v "$dir/sw:tap://tl-b" -d "$delay" -l "$loss" "${limit[@]}" <"$dir/wf.in" >"$dir/wf.log" 2>&1 &
  local pid=$!
  echo "$pid" >>"$dir/pids"
  ip neigh replace 10.77.0.2 lladdr "$(mac srv ve-s)" dev br-h
  ip neigh replace 10.77.0.3 lladdr "$(mac srv ve-s)" dev br-h
  in_ns srv ip neigh replace 10.77.0.1 lladdr "$(mac "" br-h)" dev ve-s

  # Check it: the round trip is about twice the one-way delay (wirefilter's comes out a
  # little short of it: 3.1 to 3.5 ms on the good link), the loss about as set. A busy
  # machine only adds to the round trips (wirefilter and ping wait for a processor), so
  # the average must reach the delay and the shortest must not be far past it.
  local want=${delay%+*} out rtt min lost
  for _ in $(seq 50); do ping -c 1 -W 1 10.77.0.2 >/dev/null 2>&1 && break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null || die "wirefilter did not start: $(cat "$dir/wf.log")"
  # A hundred pings are a small sample, and a busy machine loses some of them on its
  # own: a link is refused only when three samples in a row are off.
  local try
  for try in 1 2 3; do
    out=$(ping -c 100 -i 0.01 -W 2 -q 10.77.0.2 2>&1 || true)
    lost=$(sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p' <<<"$out")
    rtt=$(sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p' <<<"$out")
    min=$(sed -n 's|.*= \([0-9.]*\)/[0-9.]*/.*|\1|p' <<<"$out")
    [[ -n $rtt && -n $min ]] || die "no answer across the link: $out"
    awk -v r="$rtt" -v m="$min" -v w="$want" -v l="$lost" -v wl="$loss" 'BEGIN {
      exit !(r >= 2 * w * 0.7 && m <= 2 * w * 1.5 + 1 && l <= 2 * wl * 3 + 2) }' && break
    [[ $try -lt 3 ]] ||
      die "link $name measured rtt $rtt ms (shortest $min), loss $lost %; wanted about $((2 * ${want%.*})) ms, $loss % each way"
  done
  echo "link $name${rate:+, $rate bytes/s each way}: rtt $rtt ms, loss $lost %"
}

case ${1:-} in
  up) [[ $# -eq 3 ]] || die "usage: emulated-link.sh up PROFILE DIR"; up "$2" "$3" ;;
  down) [[ $# -eq 2 ]] || die "usage: emulated-link.sh down DIR"; down "$2" ;;
  *) die "usage: emulated-link.sh up PROFILE DIR | down DIR" ;;
esac
