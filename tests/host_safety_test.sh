#!/usr/bin/env bash
# Runs handset test binaries where the sandbox cannot start (its binary hidden behind an
# empty file), inside a private mount namespace whose fixed folders are empty tmpfs
# mounts (/etc a copy of the host's) and whose root is read-only, so that even a test
# that went wrong could not write to this machine. Checks that every test binary ran
# nothing and said why, exiting with the skip status 77, and that nothing appeared in
# those folders. Needs root for the namespace; skips otherwise (exit 77).
# The project's tree stays visible where it lies under one of those folders. The fuzz
# replays that use the fixed paths run there too, with HANDSET_SANDBOX=1 set by hand:
# each must refuse to start (exit 2), as the sandbox's marker is missing.
# Usage: host_safety_test.sh KEEP SANDBOX_BIN TEST_BIN... [-- REPLAY_BIN=CORPUS...]
set -euo pipefail
if [[ -z ${HOST_SAFETY_NS:-} ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "host_safety_test: needs root for a private mount namespace"
    exit 77
  fi
  # Root of a user namespace that maps only some ids (a normal user's ARM run) cannot
  # copy the host's /etc.
  read -r inside outside count </proc/self/uid_map
  if [[ $inside != 0 || $outside != 0 || $count != 4294967295 ]]; then
    echo "host_safety_test: needs root for a private mount namespace (uid 0 here is a user namespace's)"
    exit 77
  fi
  exec unshare --mount --propagation private env HOST_SAFETY_NS=1 "$0" "$@"
fi
keep=$1 sandbox=$2
shift 2
copy=$(mktemp -d /dev/shm/host-safety.XXXXXX)
stash=$(mktemp -d /dev/shm/host-safety-keep.XXXXXX)
trap 'umount -l "$stash" 2>/dev/null; rm -rf "$copy" "$stash"' EXIT
mount -n --rbind "$keep" "$stash"
cp -a /etc/. "$copy/"
mount -n -t tmpfs host-safety-etc /etc
cp -a "$copy/." /etc/
before=$(cd /etc && find . | sort)
fixed=(/mnt /srv /tmp /usr/tmp /var/tmp /run /var/log)
for d in "${fixed[@]}"; do
  [[ -d $d ]] || continue
  mount -n -t tmpfs host-safety "$d"
  if [[ $keep == "$d"/* ]]; then
    mkdir -p "$keep"
    mount -n --rbind "$stash" "$keep"
  fi
done
mount -n --bind /dev/null "$sandbox"
# A harness would remove the syslog socket: a mount on it makes that fail here.
[[ -e /dev/log ]] && mount -n --bind /dev/null /dev/log
# Everything else (a /keys, say) is out of reach: the root mount read-only, here only.
mount -n -o remount,bind,ro /

# Entries a folder may hold: the kept tree and the folders on the way to it.
allowed() {
  local p=$1
  [[ $p == "$keep" || $p == "$keep"/* || $keep == "$p"/* ]]
}

tests=() replays=()
for a in "$@"; do
  if [[ $a == -- ]]; then
    replays=(--)
  elif [[ ${#replays[@]} -gt 0 ]]; then
    replays+=("$a")
  else
    tests+=("$a")
  fi
done

status=0
for r in "${replays[@]:1}"; do
  rc=0
  out=$(env -u CI HANDSET_SANDBOX=1 "${r%%=*}" "${r#*=}" 2>&1) || rc=$?
  if [[ $rc -ne 2 ]] || ! grep -q 'run me inside handset-sandbox' <<<"$out"; then
    echo "${r%%=*}: exit $rc with HANDSET_SANDBOX=1 set by hand, not 2:"
    echo "$out" | tail -5
    status=1
  fi
done
for t in "${tests[@]}"; do
  rc=0
  out=$(env -u CI "$t" 2>&1) || rc=$?
  [[ $rc -eq 77 ]] || { echo "$t: exit $rc without a sandbox, not 77 (skipped):"; echo "$out" | tail -20; status=1; }
  if grep -q '^\[ RUN      \]' <<<"$out" || ! grep -q 'no simulated handset' <<<"$out"; then
    echo "$t ran tests without a sandbox"
    status=1
  fi
done
for d in "${fixed[@]}"; do
  [[ -d $d ]] || continue
  left=$(find "$d" -mindepth 1 -path "$keep" -prune -o -print | while read -r p; do allowed "$p" || echo "$p"; done | head -5)
  [[ -z $left ]] || { echo "written outside a sandbox, in $d: $left"; status=1; }
done
after=$(cd /etc && find . | sort)
[[ $before == "$after" ]] || { echo "written outside a sandbox, in /etc:"; diff <(echo "$before") <(echo "$after"); status=1; }
[[ $status -eq 0 ]] && echo "host safety: ${#tests[@]} handset test binaries skipped, $((${#replays[@]} > 0 ? ${#replays[@]} - 1 : 0)) fuzz replays refused, and nothing written"
exit $status
