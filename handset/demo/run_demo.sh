#!/bin/bash
# The whole system on one simulated handset (run by `make demo`, inside handset-sandbox):
# two TFTP servers, secd, tftpClient, and a requester going through the steps a handset
# goes through. Prints a transcript with the daemon's syslog lines and the screen
# messages; exits 0 only when every step gave the expected outcome.
set -u
build=${1:?usage: run_demo.sh BUILD_DIR}
tftpClient=$build/fetch_daemon/tftpClient
secd=$build/handset/secd/secd
tool=$build/handset/secd/secd-tool
fetch=$build/fetch_client/tftpfetch
request=$build/secd_reqApi/secd-request
mac=00AABBCCDDEE
conf=/etc/handset/platform.conf

[[ -n ${HANDSET_SANDBOX:-} ]] || { echo "run_demo.sh: run me inside handset-sandbox" >&2; exit 2; }
for p in "$tftpClient" "$secd" "$tool" "$fetch" "$request" /usr/sbin/in.tftpd; do
  [[ -x $p ]] || { echo "run_demo.sh: missing $p" >&2; exit 2; }
done

# Bold on a terminal only: a transcript kept in a file has no escape codes.
if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
say() { printf '\n%s%s%s\n' "$bold" "$*" "$plain"; }
note() { printf '   %s\n' "$*"; }
quiet() { "$@" >/dev/null 2>&1 || { echo "setup failed: $*" >&2; exit 2; }; }

# --- the handset -----------------------------------------------------------------------
say "Setting up the handset"
mkdir -p /etc/handset/secd /keys /srv/tftp
quiet "$tool" genkey /keys/root
quiet "$tool" genkey /keys/signer
quiet "$tool" genkey --device /etc/handset/secd/device.key
cp /keys/root.pub /etc/handset/secd/root.pub
printf 'root_key = /etc/handset/secd/root.pub\ndevice_key = /etc/handset/secd/device.key\nstate_dir = /etc/handset/secd\n' \
  >/etc/handset/secd.conf
printf '<config>\n  <line>handset configuration</line>\n</config>\n' >/srv/tftp/cfg.xml
head -c 300000 /dev/urandom >/tmp/fw.bin
quiet "$tool" sign --key /keys/signer /tmp/fw.bin /srv/tftp/fw.bin.sgn
quiet "$tool" encrypt --key /keys/signer --device /etc/handset/secd/device.key /tmp/fw.bin /srv/tftp/fw.bin.enc.sgn
quiet "$tool" sign --key /keys/signer /tmp/fw.bin /srv/tftp/bad.bin.sgn
# One byte altered on the way; the file the demo calls tampered never verifies as sent.
cp /srv/tftp/bad.bin.sgn /tmp/bad.bin.sent
quiet "$(dirname "$0")/flip_byte.sh" /srv/tftp/bad.bin.sgn 1000
! cmp -s /tmp/bad.bin.sent /srv/tftp/bad.bin.sgn || { echo "setup failed: bad.bin.sgn is not altered" >&2; exit 2; }
rm /tmp/bad.bin.sent
quiet "$tool" ctl --key /keys/root --version 1 --server 127.0.0.2 --server 127.0.0.3 --signer /keys/signer.pub \
  /srv/tftp/CTLQXN$mac.tlv
chmod 644 /srv/tftp/*
note "keys made with secd-tool; files served: $(cd /srv/tftp && echo *)"

cat >$conf <<CONF
network.readable = yes
network.first_pair = 127.0.0.2 127.0.0.3
wlan.mac = $mac
syslog.trace_level = 6
tftp.timeout_ms = 1000
tftp.retries = 2
CONF

/usr/sbin/in.tftpd -L -a 127.0.0.2:69 -s -u nobody /srv/tftp & server2=$!
/usr/sbin/in.tftpd -L -a 127.0.0.3:69 -s -u nobody /srv/tftp &
"$secd" & 
"$tftpClient" & daemon=$!
for _ in $(seq 50); do grep -q "SIGCONT from $daemon" /var/log/init.log 2>/dev/null && break; sleep 0.1; done
grep -q "SIGCONT from $daemon" /var/log/init.log || { echo "tftpClient did not come up" >&2; exit 2; }
note "TFTP servers on 127.0.0.2 and 127.0.0.3 (tftpd-hpa), secd, tftpClient (pid $daemon) ready"

# --- the transcript --------------------------------------------------------------------
logSeen=0 screenSeen=0 passed=0 failed=0
showNews() {
  # The daemon's and secd's syslog lines since the last step, then new screen lines.
  local lines
  lines=$(wc -l </var/log/syslog.raw)
  tail -n +$((logSeen + 1)) /var/log/syslog.raw | head -n $((lines - logSeen)) |
    sed -E 's/^<[0-9]+>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} //; s/(\\n)+$//; s/ +$//' |
    grep -E '^(tftpd|secd(\[[0-9]+\])?):' | sed 's/^/   log| /'
  logSeen=$lines
  if [[ -f /var/log/handset-gui.log ]]; then
    lines=$(wc -l </var/log/handset-gui.log)
    tail -n +$((screenSeen + 1)) /var/log/handset-gui.log | head -n $((lines - screenSeen)) | sed 's/^/   screen| /'
    screenSeen=$lines
  fi
}
# step DESCRIPTION EXPECTED-EXIT COMMAND...: runs it, shows its output and what the
# daemon logged, and judges it by its exit status (and by check, when set).
check=""
step() {
  local what=$1 want=$2
  shift 2
  say "== $what"
  printf '   $ %s\n' "${*#"$build"/}"
  local out rc
  out=$("$@" 2>&1)
  rc=$?
  [[ -n $out ]] && printf '%s\n' "$out" | sed 's/^/   > /'
  showNews
  if [[ $rc -eq $want ]] && { [[ -z $check ]] || eval "$check"; }; then
    note "OK (exit $rc)"
    passed=$((passed + 1))
  else
    note "UNEXPECTED: exit $rc, wanted $want${check:+ and: $check}"
    failed=$((failed + 1))
  fi
  check=""
}
showNews >/dev/null

step "1. A fetch before any CTL: no trust list, the handset runs non-secure" 0 \
  "$fetch" cfg.xml /tmp/cfg.xml
check='cmp -s /tmp/cfg.xml /srv/tftp/cfg.xml'
step "2. The CTL installed with secReq_CTLupdate (which fetches it through the daemon)" 0 \
  "$request" ctl-update
check='cmp -s /tmp/fw.bin /tmp/got.bin'
step "3. A signed fetch: fw.bin.sgn from a server in the CTL, verified by secd" 0 \
  "$fetch" --signed fw.bin /tmp/got.bin
check='cmp -s /tmp/fw.bin /tmp/got-enc.bin'
step "4. An encrypted fetch: fw.bin.enc.sgn, verified and decrypted by secd" 0 \
  "$fetch" --encrypted fw.bin /tmp/got-enc.bin
# shellcheck disable=SC2016 # checked by step, where $out is set
check='[[ $out == *"status 269"* ]] && [[ ! -e /tmp/bad.bin ]]'
step "5. A tampered file is refused (status 269 = 256 + VFY_FAILED), and nothing is left at /tmp/bad.bin" 1 \
  "$fetch" --signed bad.bin /tmp/bad.bin
sed -i 's/^network.first_pair = .*/network.first_pair = 127.0.0.4 127.0.0.2/' $conf
check='grep -q "TFTP Not Authorized: 127.0.0.4" /var/log/handset-gui.log'
step "6. A server outside the CTL (127.0.0.4 listed first) is announced on the screen" 0 \
  "$fetch" cfg.xml /tmp/cfg2.xml
sed -i 's/^network.first_pair = .*/network.first_pair = 127.0.0.2 127.0.0.3/' $conf
kill "$server2"
wait "$server2" 2>/dev/null
note "(the TFTP server on 127.0.0.2 is stopped)"
check='cmp -s /tmp/fw.bin /tmp/got-failover.bin'
step "7. Fail-over: 127.0.0.2 times out, 127.0.0.3 delivers" 0 \
  "$fetch" --signed fw.bin /tmp/got-failover.bin
# shellcheck disable=SC2016 # checked by step, where $out is set
check='[[ $out == "server 0: 127.0.0.2 (status 0: No Error)" ]]'
step "8. A server query: which server would the daemon use?" 0 \
  "$fetch" --server 0

kill "$daemon"
echo
if [[ $failed -eq 0 ]]; then
  echo "demo: all $passed steps gave the expected outcome"
  exit 0
fi
echo "demo: $failed of $((passed + failed)) steps did not give the expected outcome"
exit 1
