#!/bin/busybox sh
# Process 1 of the ARM virtual machine (scripts/armvm/run.sh), run by BusyBox's sh from
# the initramfs: sets up the machine, runs the planned tests one after the other and
# reports each over the serial console, then powers off. Every report line starts with
# "@armvm@" and a tab, so that the kernel's few lines never pass for one.
# shellcheck shell=dash # BusyBox's sh is an ash, as dash is
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

# The initramfs is the kernel's rootfs, which pivot_root cannot leave; a bind of it over
# itself is a mount like any other, and the handsets pivot from there.
if [ -z "${ARMVM_STAGE:-}" ]; then
  /bin/busybox mkdir -p /.root
  /bin/busybox mount --bind / /.root
  cd /.root || exit 1
  /bin/busybox mount --move . /
  exec /bin/busybox chroot . /bin/busybox env ARMVM_STAGE=2 /init
fi

report() {  # FIELD...
  local IFS='	'
  echo "@armvm@	$*"
}

/bin/busybox --install -s  # the applets that no Debian program here stands for
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts -o mode=0620,ptmxmode=0666 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
# A folder that holds the trees (a clone under /tmp) keeps them: the initramfs is
# memory and writable already, and each handset mounts its own /tmp anyway.
for d in /tmp /var/tmp /run; do
  mkdir -p "$d" && chmod 1777 "$d"
  [ -z "$(ls -A "$d")" ] && mount -t tmpfs -o mode=1777 tmpfs "$d"
done
mount --make-rprivate /
hostname armvm
ip link set lo up
while read -r module; do
  insmod "$module" || report fatal "insmod $module failed"
done </etc/armvm/modules
ulimit -c 0
report booted "$(cut -d' ' -f1 /proc/uptime)" "$(uname -r)" "$(grep -c ^processor /proc/cpuinfo)"

uptime_cs() {  # the time since boot in centiseconds
  local up
  read -r up _ </proc/uptime
  echo "${up%.*}${up#*.}"
}

# One test as ctest would run it: run_test NAME TIMEOUT SKIP-STATUS SKIP-PATTERN DIR
# ENV-COUNT [NAME=VALUE]... COMMAND [ARG]...
n=0
run_test() {
  local name=$1 limit=$2 skipstatus=$3 skippattern=$4 dir=$5 count=$6 out t0 t1 rc status reason
  shift 6
  n=$((n + 1))
  out=/var/armvm/$n.out
  report start "$name"
  t0=$(uptime_cs)
  (
    cd "$dir" || exit 126
    while [ "$count" -gt 0 ]; do
      export "${1?}"
      shift
      count=$((count - 1))
    done
    exec timeout -s KILL "$limit" "$@"
  ) >"$out" 2>&1 </dev/null
  rc=$?
  t1=$(uptime_cs)
  reason=""
  if [ "$rc" = "$skipstatus" ]; then
    status=skipped
    reason=$(grep . "$out" | tail -n 1)
  elif [ -n "$skippattern" ] && grep -qE -- "$skippattern" "$out"; then
    status=skipped
    reason=$(awk 'after && !/^\[/ { print; exit } { after = /: Skipped$/ }' "$out")
  elif [ "$rc" = 0 ]; then
    status=passed
  else
    status=failed
    [ "$rc" = 137 ] && reason="killed after its time-out of $limit s"
    [ -n "$reason" ] || reason="exit status $rc"
  fi
  if [ "$status" = failed ] || [ -n "${ARMVM_VERBOSE:-}" ]; then
    sed "s/^/@armvm@	out	/" "$out"
  fi
  report result "$status" "$(((t1 - t0) / 100)).$(printf %02d $(((t1 - t0) % 100)))" "$name" "$reason"
}

mkdir -p /var/armvm
# shellcheck source=/dev/null # written by run.sh
. /etc/armvm/plan
report end "$(cut -d' ' -f1 /proc/uptime)"
poweroff -f
